#pragma once
// Minisign signatures (Ed25519 over libsodium): the public key an update is checked against
// and the check itself. Free of GTK, like the rest of the updater.
#include <array>
#include <string>
#include <string_view>

#include "quarnel-base/result.hpp"

namespace quarnel_desk::window_shell::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The configured key: the base64 of a minisign public-key file (its comment line, then its
// key line), or that key line alone. The key line is the base64 of "Ed", the 8-byte key id
// and the 32-byte key.
quarnel_base::Result<PublicKey, std::string> parse_public_key(std::string_view configured);

// signature: the base64 of a minisign signature file: an untrusted comment line, the
// signature line ("Ed", or "ED" over the BLAKE2b-512 hash of the data, then the key id and
// 64 signature bytes), a trusted comment line and the global signature over the signature
// and the trusted comment. Done when data is signed by key, else the reason as a display text.
quarnel_base::Result<quarnel_base::Done> verify(const PublicKey& key, std::string_view signature,
                                                std::string_view data);

// The key id as minisign shows it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace quarnel_desk::window_shell::minisign

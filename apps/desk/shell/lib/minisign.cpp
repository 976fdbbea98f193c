/*
 * Checks that downloaded bytes carry a minisign signature by a configured public key, using
 * libsodium's Ed25519 and generic hash. Both the key and the signature arrive as base64 of a whole
 * minisign file, which is decoded, split into lines, checked for the expected comment prefixes and
 * allowed nothing but blank lines after. verify first compares the signature's key id to the
 * key's, then checks the data signature, and last the global signature over the signature bytes
 * plus the trusted comment. Every failure becomes a display text.
 */
#include "desk/shell/lib/minisign.hpp"

#include <sodium.h>

#include <optional>

#include "quarnel-base/text.hpp"

namespace quarnel_desk::window_shell::minisign {

namespace {

using quarnel_base::split_lines;
using quarnel_base::trim;

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

bool ready() {
  // The function-local static runs sodium_init once per process; later calls reuse its result.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Strict standard base64 of the whole text.
std::optional<std::string> from_base64(std::string_view text) {
  // Room for 3 bytes per 4 characters plus slack; 56 characters give 42 + 3 = 45 bytes, and the
  // decoded length then trims it.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<PublicKey> key_from_line(std::string_view line) {
  auto raw = from_base64(trim(line));
  // 42 bytes are the 2-byte "Ed" tag, the 8-byte key id and the 32-byte key; anything else is
  // refused.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Walking from the last byte puts the most significant byte first, so id bytes 01 00 00 00 00 00
  // 00 00 print as "0000000000000001".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += hex[*it >> 4];
    out += hex[*it & 0xf];
  }
  return out;
}

quarnel_base::Result<PublicKey, std::string> parse_public_key(std::string_view configured) {
  const quarnel_base::Err<std::string> invalid{"the update key is not a minisign public key"};
  configured = trim(configured);
  // The bare key line is tried first; failing that, the text must be base64 of a file whose second
  // row is the key line.
  if (auto key = key_from_line(configured)) return *key;
  auto file = from_base64(configured);
  if (!file) return invalid;
  auto rows = split_lines(*file);
  if (rows.size() < 2 || !rows[0].starts_with(UNTRUSTED)) return invalid;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    if (!trim(rows[i]).empty()) return invalid;
  }
  if (auto key = key_from_line(rows[1])) return *key;
  return invalid;
}

quarnel_base::Result<quarnel_base::Done> verify(const PublicKey& key, std::string_view signature,
                                                std::string_view data) {
  if (!ready()) return quarnel_base::Err{"the signature library cannot start"};
  const std::string malformed = "the update's signature is not a minisign signature";
  auto file = from_base64(trim(signature));
  if (!file) return quarnel_base::Err{malformed};
  auto rows = split_lines(*file);
  if (rows.size() < 4 || !rows[0].starts_with(UNTRUSTED) || !rows[2].starts_with(TRUSTED))
    return quarnel_base::Err{malformed};
  for (std::size_t i = 4; i < rows.size(); ++i) {
    if (!trim(rows[i]).empty()) return quarnel_base::Err{malformed};
  }
  auto sig = from_base64(trim(rows[1]));
  auto global = from_base64(trim(rows[3]));
  // 74 bytes are the 2-byte tag, the 8-byte key id and a 64-byte Ed25519 signature; the global
  // line must decode to exactly one signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return quarnel_base::Err{malformed};

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return quarnel_base::Err{malformed};
  std::array<unsigned char, 8> id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, id.begin());
  std::string_view ed = std::string_view(*sig).substr(10);
  // An id mismatch is reported before any crypto runs, naming both ids so the display shows which
  // key signed.
  if (id != key.key_id) {
    return quarnel_base::Err{"the update is signed by another key (" + key_id_text(id) + ", not " +
                             key_id_text(key.key_id) + ")"};
  }

  int rc = -1;
  if (algorithm == "Ed") {
    rc = crypto_sign_verify_detached(bytes(ed), bytes(data), data.size(), key.key.data());
  } else {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(bytes(ed), hash, sizeof hash, key.key.data());
  }
  if (rc != 0) return quarnel_base::Err{"the update's signature does not match the download"};

  // The trusted comment is signed too; a signature copied under another comment fails here.
  std::string signed_comment(ed);
  // The comment text after the prefix is appended to the 64 raw signature bytes; the global
  // signature covers exactly that concatenation.
  signed_comment += rows[2].substr(TRUSTED.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return quarnel_base::Err{"the update's signature has a trusted comment that its key did not sign"};
  }
  return quarnel_base::Done{};
}

}  // namespace quarnel_desk::window_shell::minisign

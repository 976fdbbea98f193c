#pragma once
// A throwaway minisign key pair for tests, and signing with it: the files such a key writes,
// in the forms the updater is configured and served with (the base64 of the file's text).
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "desk/shell/lib/minisign.hpp"

namespace quarnel_desk::window_shell::testing {

inline std::string base64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The four lines of a signature file, each open to tampering before text() joins them.
struct SignatureFile {
  std::string untrusted = "untrusted comment: signature from minisign secret key";
  std::string signature;  // base64 of algorithm, key id, signature
  std::string trusted;    // the whole line, with its "trusted comment: " prefix
  std::string global;     // base64 of the global signature
  std::string text() const { return untrusted + "\n" + signature + "\n" + trusted + "\n" + global + "\n"; }
  std::string served() const { return base64(text()); }
};

class TestKey {
 public:
  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  const std::array<unsigned char, 8>& id() const { return id_; }
  const std::array<unsigned char, 32>& pk() const { return pk_; }
  void set_id(const std::array<unsigned char, 8>& id) { id_ = id; }

  std::string key_line() const { return base64("Ed" + raw(id_) + raw(pk_)); }
  // What the application is configured with: the base64 of the whole public-key file.
  std::string configured() const {
    return base64("untrusted comment: minisign public key " + minisign::key_id_text(id_) + "\n" + key_line() +
                  "\n");
  }

  // hashed: the "ED" form over the BLAKE2b-512 hash of data; otherwise "Ed" over data itself.
  SignatureFile sign(std::string_view data, bool hashed = true,
                     std::string_view comment = "timestamp:1700000000\tfile:quarnel-desk") const {
    std::string message(data);
    if (hashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    std::string sig = detached(message);
    SignatureFile file;
    file.signature = base64((hashed ? "ED" : "Ed") + raw(id_) + sig);
    file.trusted = "trusted comment: " + std::string(comment);
    file.global = base64(detached(sig + std::string(comment)));
    return file;
  }

 private:
  template <std::size_t N>
  static std::string raw(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string detached(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_.data());
    return sig;
  }

  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace quarnel_desk::window_shell::testing

/*
 * Tests minisign key parsing and signature checks against keys and signature files made by the
 * testing signer. The key test feeds accepted forms and a list of refused ones, each expected to
 * give the one generic error. The verify test builds every signature lazily, several by editing a
 * freshly signed file, and checks either acceptance or that a fragment of the expected error text
 * appears.
 */
#include "desk/shell/lib/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "desk/shell/lib/testing/minisign_signer.hpp"

namespace quarnel_desk::window_shell::minisign {
namespace {

using testing::base64;
using testing::SignatureFile;
using testing::TestKey;

TEST(MinisignKey, ReadsTheKeyFileOrItsKeyLineAndNothingElse) {
  TestKey k;
  // The configured form is the base64 of the whole file: 152 characters.
  EXPECT_EQ(k.configured().size(), 152u);
  // Surrounding whitespace is trimmed, so the padded form must parse to the same id and key as the
  // bare ones.
  for (const std::string& text : {k.configured(), k.key_line(), " " + k.configured() + "\n"}) {
    auto key = parse_public_key(text);
    ASSERT_TRUE(key.ok()) << text;
    EXPECT_EQ(key->key_id, k.id());
    EXPECT_EQ(key->key, k.pk());
  }
  std::string line = k.key_line();
  // Each refused text fails at a different step but must give the same message; line + "AAAA"
  // decodes to 45 bytes and the line cut by 4 characters to 39, neither the 42 a key line needs.
  const std::string refused[] = {
      "",
      "PLACEHOLDER",
      "untrusted comment: minisign public key\n" + line,  // the file's text, not its base64
      base64("untrusted comment: x\n" + line + "\nextra line\n"),
      base64("no comment line\n" + line + "\n"),
      base64("untrusted comment: x\n"),
      line.substr(0, line.size() - 4),
      line + "AAAA",
      "S" + line.substr(1),  // "Ed" changed
  };
  for (const auto& text : refused) {
    auto key = parse_public_key(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error(), "the update key is not a minisign public key");
  }
}

TEST(MinisignVerify, AcceptsOnlyTheKeysOwnSignatureOfTheseBytes) {
  TestKey k, other, same_id;
  // Sharing k's id lets the signature pass the id check, so it fails only at the signature itself
  // and reports "does not match" rather than "another key".
  same_id.set_id(k.id());  // another key that claims the same id
  auto key = parse_public_key(k.configured());
  ASSERT_TRUE(key.ok());
  const std::string data = "the new program\n";

  struct Case {
    const char* what;
    std::function<std::string()> signature;
    std::string error;  // empty: accepted; else a part of the error text
  };
  // Each generator signs afresh and then applies edit, so every case starts from an unmodified
  // file; it keeps references to k and data, which live for the whole test.
  auto tampered = [&](std::function<void(SignatureFile&)> edit) {
    return [&k, &data, edit] {
      SignatureFile f = k.sign(data);
      edit(f);
      return f.served();
    };
  };
  // Expected errors are substrings; editing the trusted comment leaves the data signature valid,
  // so only the global check can refuse that case.
  const Case cases[] = {
      {"hashed", [&] { return k.sign(data).served(); }, ""},
      {"not hashed", [&] { return k.sign(data, false).served(); }, ""},
      {"served with a line end", [&] { return k.sign(data).served() + "\n"; }, ""},
      {"by another key", [&] { return other.sign(data).served(); }, "signed by another key"},
      {"by a key with the same id", [&] { return same_id.sign(data).served(); }, "does not match"},
      {"of other bytes", [&] { return k.sign(data + "!").served(); }, "does not match"},
      {"of a prefix", [&] { return k.sign(data.substr(1)).served(); }, "does not match"},
      {"under another trusted comment", tampered([](SignatureFile& f) { f.trusted += "x"; }),
       "trusted comment"},
      {"without its trusted comment line", tampered([](SignatureFile& f) { f.trusted = "comment: x"; }),
       "not a minisign"},
      {"without its untrusted comment line", tampered([](SignatureFile& f) { f.untrusted = "comment"; }),
       "not a minisign"},
      {"with an unknown algorithm", tampered([](SignatureFile& f) { f.signature[2] = 'X'; }),
       "not a minisign"},
      {"with a short signature", tampered([](SignatureFile& f) { f.signature = f.signature.substr(0, 40); }),
       "not a minisign"},
      {"with a short global signature", tampered([](SignatureFile& f) { f.global = base64("short"); }),
       "not a minisign"},
      {"cut after two lines", tampered([](SignatureFile& f) { f.trusted = f.global = ""; }),
       "not a minisign"},
      {"not base64", [] { return std::string("not base64 at all!"); }, "not a minisign"},
      {"the file's text itself", [&] { return k.sign(data).text(); }, "not a minisign"},
      {"empty", [] { return std::string(); }, "not a minisign"},
  };
  for (const auto& c : cases) {
    auto verified = verify(*key, c.signature(), data);
    // error() is read only when verification failed, so accepted cases record an empty text.
    const std::string got = verified ? "" : verified.error();
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.what << ": " << got;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.what << ": " << got;
    }
  }
}

}  // namespace
}  // namespace quarnel_desk::window_shell::minisign

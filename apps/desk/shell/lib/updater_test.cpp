/*
 * Tests the updater against a local HTTPS server that has its own trust anchor. Version ordering
 * is tested on its own; check and download_and_install run through a Fixture that owns a temporary
 * directory, the server, a signing key and a program file. Each test changes the server's replies
 * case by case. It then reads back the result, the server's hit counts and the program file on
 * disk, including its inode and mode. This proves an update lands only whole and only once
 * verified.
 */
#include "desk/shell/lib/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desk/shell/lib/testing/minisign_signer.hpp"
#include "platform/testing/https_server.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::window_shell::updater {
namespace {

namespace fs = std::filesystem;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;
using quarnel_platform::testing::HttpsServer;
using testing::TestKey;

// Each adjacent pair is checked both ways and against itself. A numeric pre-release identifier
// sorts below an alphanumeric one (0.1.1-10 before 0.1.1-alpha). The last two rows straddle the
// largest unsigned 64-bit value, so the comparison must still order fields that do not fit a
// machine integer.
TEST(UpdaterVersion, SemanticVersionOrder) {
  // Each row is older than the next.
  const char* ascending[] = {
      "0.1.0",
      "0.1.1-0",
      "0.1.1-9",
      "0.1.1-10",
      "0.1.1-alpha",
      "0.1.1-alpha.1",
      "0.1.1-alpha.beta",
      "0.1.1-beta",
      "0.1.1-beta.2",
      "0.1.1-beta.11",
      "0.1.1-rc.1",
      "0.1.1",
      "0.1.2",
      "0.2.0",
      "0.10.0",
      "1.0.0",
      "9.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
      "18446744073709551616.0.0",
  };
  // With 20 rows this visits 19 pairs; the i + 1 bound keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(compare_versions(ascending[i], ascending[i + 1]), -1)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_versions(ascending[i + 1], ascending[i]), 1)
        << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(compare_versions(ascending[i], ascending[i]), 0) << ascending[i];
  }
  // Build metadata does not order.
  EXPECT_EQ(compare_versions("0.1.1+build.7", "0.1.1"), 0);
  EXPECT_EQ(compare_versions("0.1.1-rc.1+a", "0.1.1-rc.1+b"), 0);
  // Hyphens inside a pre-release identifier are legal, so this parses and equals itself.
  EXPECT_EQ(compare_versions("1.0.0-x-y.z", "1.0.0-x-y.z"), 0);

  // Each of these must fail to parse on either side of the comparison. They cover a wrong field
  // count, leading zeros in a number or numeric pre-release identifier, a prefix or surrounding
  // space, an empty identifier or empty pre-release or build part, an underscore, a negative sign
  // and a non-ASCII letter.
  const char* invalid[] = {"",          "1",      "1.0",        "1.0.0.0",     "01.0.0",   "1.00.0",
                           "v1.0.0",    " 1.0.0", "1.0.0 ",     "1.0.0-",      "1.0.0-01", "1.0.0-a..b",
                           "1.0.0-a_b", "1.0.0+", "1.0.0+a..b", "1.0.0-rc.1+", "-1.0.0",   "1.-1.0",
                           "1.0.x",     "1.0.0-é"};
  for (const char* v : invalid) {
    EXPECT_EQ(compare_versions(v, "0.1.1"), std::nullopt) << v;
    EXPECT_EQ(compare_versions("0.1.1", v), std::nullopt) << v;
  }
}

// The program file starts with known text and mode 0750, so an install test can detect any change.
// The settings point at the local server, trust only its CA file, and run as version 0.1.1 on
// target linux-x86_64.
struct Fixture {
  // Declared first so it is built before, and destroyed after, the server that is rooted in it and
  // the program file inside it.
  TempDir dir{"quarnel-updater"};
  HttpsServer server{dir.path()};
  TestKey key;
  fs::path program = dir / "bin" / "quarnel-desk";
  Settings settings;

  Fixture() {
    fs::create_directories(program.parent_path());
    write(program, "the old program");
    fs::permissions(program, fs::perms(0750));
    settings.endpoint = server.url("/updates/latest.json");
    settings.pubkey = key.configured();
    settings.current_version = "0.1.1";
    settings.target = "linux-x86_64";
    settings.program = program.string();
    settings.ca_file = server.ca_file();
  }

  // Binary mode writes the text byte for byte.
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  // A manifest for version, offering url for this target with its signature.
  Json manifest(std::string_view version, const std::string& url, const std::string& signature) const {
    Json m = Json::object();
    m["version"] = version;
    m["notes"] = "Faster start.";
    m["pub_date"] = "2025-01-02T03:04:05Z";
    // Only this target appears in platforms, so check has to take this entry's url and signature.
    m["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
    return m;
  }

  void serve_manifest(const Json& m) {
    server.set("/updates/latest.json", {200, m.dump(), std::nullopt, {}});
  }

  // Lists every entry in the program's folder so a test can show no temporary file was left beside
  // it.
  std::vector<std::string> names_in_bin() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(program.parent_path()))
      out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(UpdaterCheck, OffersOnlyAStrictlyNewerVersionForThisTarget) {
  Fixture f;
  const std::string url = f.server.url("/download/quarnel-desk");
  // A manifest without platforms: its top-level url and signature serve any target.
  const Json top_level = {{"version", "0.2.0"}, {"url", url + "-single"}, {"signature", "sig1"}};
  Json other_target = top_level;
  // Platforms exist but lack this target; the expected offer is still the top-level download.
  other_target["platforms"] = {{"darwin-aarch64", {{"url", "https://elsewhere/"}, {"signature", "s"}}}};
  Json no_download = f.manifest("0.2.0", url, "sig");
  // Platforms name only another target and there is no top-level url, so check must fail rather
  // than offer nothing.
  no_download["platforms"] = {{"linux-aarch64", {{"url", url}, {"signature", "s"}}}};
  // Entries named with a bundle kind after the target; only the single-file kind installs by
  // replacing the program, and a plain entry for the target comes first.
  Json bundled = f.manifest("0.2.0", url, "sig");
  bundled["platforms"] = {{"linux-x86_64-deb", {{"url", url + "-deb"}, {"signature", "s"}}},
                          {"linux-x86_64-appimage", {{"url", url + "-appimage"}, {"signature", "s"}}}};
  Json only_other_bundle = f.manifest("0.2.0", url, "sig");
  // Only another bundle kind is listed, and it cannot be installed by replacing the program file,
  // so this is an error.
  only_other_bundle["platforms"] = {{"linux-x86_64-rpm", {{"url", url + "-rpm"}, {"signature", "s"}}}};
  Json plain_and_bundled = bundled;
  // Adding the plain target key beside the bundled ones makes it the chosen entry: the expected
  // url has no suffix.
  plain_and_bundled["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", "s"}};
  Json entry_without_signature = f.manifest("0.2.0", url, "sig");
  // The entry exists without a signature; the expected error text names the target.
  entry_without_signature["platforms"]["linux-x86_64"].erase("signature");
  // Twenty levels of nested arrays are rejected as too deep, which check reports as not a JSON
  // object.
  std::string deep = R"({"version":"0.2.0","url":"u","signature":"s","x":)" + std::string(20, '[') +
                     std::string(20, ']') + "}";

  struct Case {
    const char* what;
    std::string current;
    HttpsServer::Reply reply;
    std::optional<std::string> offered;  // the version offered, when one is
    std::string error;                   // a part of the error text; empty: no error
    std::string url = "";                // the download offered
  };
  // Wraps a manifest as a plain 200 reply. The third reply field is set only in the cut cases,
  // where it gives a length the body does not reach.
  auto ok = [](const Json& m) { return HttpsServer::Reply{200, m.dump(), std::nullopt, {}}; };
  // Running 0.1.1, a pre-release of 0.1.1 is older and gets no offer, while 0.1.2-rc.1 is newer
  // and is offered. Pre-release numbers compare numerically: beta.11 is newer than beta.2.
  const Case cases[] = {
      {"no update (204)", "0.1.1", {204, "", std::nullopt, {}}, std::nullopt, ""},
      {"an older version", "0.1.1", ok(f.manifest("0.1.0", url, "sig")), std::nullopt, ""},
      {"the same version", "0.1.1", ok(f.manifest("0.1.1", url, "sig")), std::nullopt, ""},
      {"the same version, another build", "0.1.1", ok(f.manifest("0.1.1+rebuild", url, "sig")), std::nullopt,
       ""},
      {"a pre-release of the running version", "0.1.1", ok(f.manifest("0.1.1-rc.9", url, "sig")),
       std::nullopt, ""},
      {"a newer version", "0.1.1", ok(f.manifest("0.1.2", url, "sig")), "0.1.2", "", url},
      {"a pre-release of the next version", "0.1.1", ok(f.manifest("0.1.2-rc.1", url, "sig")), "0.1.2-rc.1",
       "", url},
      {"a later pre-release, numerically", "0.2.0-beta.2", ok(f.manifest("0.2.0-beta.11", url, "sig")),
       "0.2.0-beta.11", "", url},
      {"the release of a running pre-release", "0.2.0-rc.1", ok(f.manifest("0.2.0", url, "sig")), "0.2.0", "",
       url},
      {"an earlier pre-release", "0.2.0-beta.11", ok(f.manifest("0.2.0-beta.2", url, "sig")), std::nullopt,
       ""},
      {"a single-target manifest", "0.1.1", ok(top_level), "0.2.0", "", url + "-single"},
      {"other targets only, and a top-level download", "0.1.1", ok(other_target), "0.2.0", "",
       url + "-single"},
      {"no download for this target", "0.1.1", ok(no_download), std::nullopt, "no download with a signature"},
      {"an entry with this target's bundle kind", "0.1.1", ok(bundled), "0.2.0", "", url + "-appimage"},
      {"an entry of another bundle kind only", "0.1.1", ok(only_other_bundle), std::nullopt,
       "no download with a signature"},
      {"a plain entry beside bundled ones", "0.1.1", ok(plain_and_bundled), "0.2.0", "", url},
      {"an entry without its signature", "0.1.1", ok(entry_without_signature), std::nullopt,
       "no download with a signature for linux-x86_64"},
      {"a server error", "0.1.1", {500, "oops", std::nullopt, {}}, std::nullopt, "answered HTTP 500"},
      {"not found", "0.1.1", {404, "", std::nullopt, {}}, std::nullopt, "answered HTTP 404"},
      {"not JSON", "0.1.1", {200, "<html>", std::nullopt, {}}, std::nullopt, "not a JSON object"},
      {"a JSON array", "0.1.1", {200, "[]", std::nullopt, {}}, std::nullopt, "not a JSON object"},
      {"nested too deep", "0.1.1", {200, deep, std::nullopt, {}}, std::nullopt, "not a JSON object"},
      {"a cut manifest",
       "0.1.1",
       {200, f.manifest("0.2.0", url, "s").dump(), 4000, {}},
       std::nullopt,
       "could not fetch the update manifest"},
      {"no version", "0.1.1", ok({{"notes", "x"}}), std::nullopt, "has no version"},
      {"a version that is not a number", "0.1.1", ok({{"version", 2}}), std::nullopt, "has no version"},
      {"a version that is not semantic", "0.1.1", ok(f.manifest("v0.2.0", url, "sig")), std::nullopt,
       "cannot compare the offered version \"v0.2.0\""},
      {"platforms that are not a map", "0.1.1", ok({{"version", "0.2.0"}, {"platforms", "linux"}}),
       std::nullopt, "platforms is not an object"},
  };
  // One fixture serves every case; each case replaces the reply and the running version before
  // calling check.
  for (const auto& c : cases) {
    f.server.set("/updates/latest.json", c.reply);
    f.settings.current_version = c.current;
    auto got = check(f.settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
    // A successful check may still offer nothing, so presence must match exactly before the fields
    // are compared.
    ASSERT_EQ(got->has_value(), c.offered.has_value()) << c.what;
    if (!c.offered) continue;
    EXPECT_EQ((*got)->version, *c.offered) << c.what;
    EXPECT_EQ((*got)->url, c.url) << c.what;
  }
}

// Notes and date are optional. They are kept when they are strings, and become nullopt when absent
// or of another type, here a number.
TEST(UpdaterCheck, CarriesTheNotesAndDateWhenTheyAreTexts) {
  Fixture f;
  Json m = f.manifest("0.2.0", "https://x/", "sig");
  f.serve_manifest(m);
  auto got = check(f.settings);
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "none" : got.error());
  EXPECT_EQ((*got)->notes, "Faster start.");
  EXPECT_EQ((*got)->date, "2025-01-02T03:04:05Z");
  EXPECT_EQ((*got)->signature, "sig");
  m.erase("notes");
  m["pub_date"] = 20250102;
  f.serve_manifest(m);
  got = check(f.settings);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->notes, std::nullopt);
  EXPECT_EQ((*got)->date, std::nullopt);
}

// Every missing or malformed key must refuse both check and install before any request is made;
// the zero hit counts and the untouched program show this.
TEST(UpdaterKey, WithoutARealKeyNothingIsAskedOrInstalled) {
  Fixture f;
  const std::string body = "the new program";
  f.server.set("/download", {200, body, std::nullopt, {}});
  f.serve_manifest(f.manifest("0.2.0", f.server.url("/download"), f.key.sign(body).served()));
  const Update update{"0.2.0", std::nullopt, std::nullopt, f.server.url("/download"),
                      f.key.sign(body).served()};
  struct Case {
    std::string key;
    std::string error;
  };
  // A key of only whitespace counts as unset, like the empty and placeholder keys. A key of the
  // wrong shape gets its own message.
  const Case cases[] = {
      {"", "updates are refused: no update key is configured"},
      {" \n", "updates are refused: no update key is configured"},
      {std::string(PLACEHOLDER_KEY), "updates are refused: no update key is configured"},
      {"RWQ-not-a-key", "updates are refused: the update key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    f.settings.pubkey = c.key;
    auto checked = check(f.settings);
    ASSERT_FALSE(checked.ok()) << c.key;
    EXPECT_EQ(checked.error(), c.error);
    auto installed = download_and_install(f.settings, update);
    ASSERT_FALSE(installed) << c.key;
    EXPECT_EQ(installed.error(), c.error);
  }
  EXPECT_EQ(f.server.hits("/updates/latest.json"), 0);
  EXPECT_EQ(f.server.hits("/download"), 0);
  EXPECT_EQ(quarnel_base::read_file_bytes(f.program), "the old program");
}

// Each failure must leave the program's content, inode and mode unchanged, with no temporary file
// beside it. Only the correctly signed download replaces it, and then under a new inode.
TEST(UpdaterInstall, ReplacesTheProgramWholeOnlyWithAVerifiedDownload) {
  Fixture f;
  const std::string body(300000, 'n');  // several writes' worth
  TestKey other;
  struct Case {
    const char* what;
    HttpsServer::Reply reply;
    std::function<std::string()> signature;
    std::string error;  // empty: installed
  };
  // The good case comes last, so every failure runs against the original file. The bound case
  // serves 600000 correctly signed bytes, which must still be stopped by size.
  const Case cases[] = {
      {"signed by another key",
       {200, body, std::nullopt, {}},
       [&] { return other.sign(body).served(); },
       "signed by another key"},
      {"a bad signature",
       {200, body, std::nullopt, {}},
       [&] { return f.key.sign(body + "x").served(); },
       "does not match the download"},
      {"a signature that is not one",
       {200, body, std::nullopt, {}},
       [] { return std::string("c2ln"); },
       "not a minisign signature"},
      {"a cut download",
       {200, body.substr(0, 1000), body.size(), {}},
       [&] { return f.key.sign(body).served(); },
       "could not download the update"},
      {"a download above the bound",
       {200, body + body, std::nullopt, {}},
       [&] { return f.key.sign(body + body).served(); },
       "longer than 400000 bytes"},
      {"a missing download",
       {404, "", std::nullopt, {}},
       [&] { return f.key.sign("").served(); },
       "answered HTTP 404"},
      {"a good one", {200, body, std::nullopt, {}}, [&] { return f.key.sign(body).served(); }, ""},
  };
  // Set before the loop: the 300000-byte body stays under 400000 and the doubled one goes over it.
  f.settings.max_download = 400000;
  for (const auto& c : cases) {
    // The inode before each attempt tells a file rewritten in place from one renamed over it.
    struct stat before {};
    ASSERT_EQ(::stat(f.program.c_str(), &before), 0);
    f.server.set("/download", c.reply);
    Update update{"0.2.0", std::nullopt, std::nullopt, f.server.url("/download"), c.signature()};
    auto installed = download_and_install(f.settings, update);
    const std::string error = installed ? "" : installed.error();
    struct stat after {};
    ASSERT_EQ(::stat(f.program.c_str(), &after), 0);
    // Nothing but the program is left beside it, whatever happened.
    EXPECT_EQ(f.names_in_bin(), std::vector<std::string>{"quarnel-desk"}) << c.what;
    // The replacement must carry the old file's permission bits, 0750 from the fixture.
    EXPECT_EQ(after.st_mode & 07777, 0750u) << c.what;
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
      EXPECT_EQ(quarnel_base::read_file_bytes(f.program), "the old program") << c.what;
      // An unchanged inode shows the failed attempt never replaced the file.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
      continue;
    }
    EXPECT_TRUE(installed) << c.what << ": " << error;
    EXPECT_EQ(quarnel_base::read_file_bytes(f.program), body);
    // A new file renamed over the old one, never the old one written in place: a running
    // program keeps its own file intact.
    EXPECT_NE(after.st_ino, before.st_ino);
  }
}

// replace_file follows a symlink and replaces its target while the link stays a link. A missing
// path and a directory are refused with distinct texts, and the refusal creates nothing.
TEST(UpdaterInstall, ReplacesALinkedFileAndRefusesWhatIsNoFile) {
  TempDir dir;
  Fixture::write(dir / "real", "old");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(replace_file((dir / "link").string(), "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(quarnel_base::read_file_bytes(dir / "real"), "new");

  EXPECT_NE(replace_file((dir / "missing").string(), "new").error().find("cannot find"), std::string::npos);
  fs::create_directory(dir / "folder");
  EXPECT_NE(replace_file((dir / "folder").string(), "new").error().find("not a regular file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace quarnel_desk::window_shell::updater

/*
 * Checks an update server for a newer version of the running program and installs it. check
 * fetches a JSON manifest, orders its version against the running one by semantic-version
 * precedence, and picks this target's download URL and signature. download_and_install fetches
 * that URL, verifies the body against the configured public key, and replaces the program file
 * atomically while keeping its mode. Both refuse to run when the key is empty or the placeholder.
 */
#include "desk/shell/lib/updater.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "desk/shell/lib/minisign.hpp"
#include "platform/https.hpp"
#include "quarnel-base/atomic_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_desk::window_shell::updater {

namespace {

using quarnel_base::Err;
using quarnel_base::Json;

// A manifest is three levels deep; anything much deeper is not one.
constexpr std::size_t MANIFEST_DEPTH = 16;

// The fields view the text given to parse_version, so a Version must not outlive that text; build
// metadata is validated but not kept.
struct Version {
  std::vector<std::string_view> core;  // three numeric identifiers
  std::vector<std::string_view> pre;   // empty: a release
};

bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

bool valid_identifier(std::string_view id) {
  constexpr std::string_view allowed = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
  return !id.empty() && id.find_first_not_of(allowed) == std::string_view::npos;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    // Empty segments are kept, so "1..2" gives three parts and the empty one later fails
    // validation.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // Build metadata after '+' is checked and then dropped, so "1.2.3+abc" and "1.2.3" compare
  // equal.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1))) {
      if (!valid_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  // Only the first '-' starts the pre-release, and identifiers may contain '-', so "1.0.0-rc-1"
  // has the single pre identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    for (auto id : v.pre) {
      // "1.0.0-01" is rejected for its leading zero, while "1.0.0-0a" is accepted because "0a" is
      // alphanumeric.
      if (!valid_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  v.core = split_dots(text);
  if (v.core.size() != 3) return std::nullopt;
  for (auto id : v.core) {
    // "01.2.3" and "1.2" both give nullopt; "0.2.0" is accepted, since a lone zero is allowed.
    if (!is_numeric(id) || (id.size() > 1 && id[0] == '0')) return std::nullopt;
  }
  return v;
}

// Numbers without leading zeros order by length, then digit by digit: no overflow.
int compare_numbers(std::string_view a, std::string_view b) {
  // With "10" against "9", the longer one is larger; for equal lengths text order matches numeric
  // order, so "12" < "19".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  // Alphanumeric identifiers compare by byte value, so "alpha" < "beta" and "Beta" < "alpha".
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

quarnel_base::Result<minisign::PublicKey, std::string> usable_key(const Settings& settings) {
  std::string_view key = quarnel_base::trim(settings.pubkey);
  // The key is trimmed first, so a key made only of whitespace counts as missing.
  if (key.empty() || key == PLACEHOLDER_KEY) {
    return Err{std::string("updates are refused: no update key is configured")};
  }
  auto parsed = minisign::parse_public_key(key);
  if (!parsed) return Err{"updates are refused: " + parsed.error()};
  return parsed;
}

std::optional<std::string> optional_text(const Json& doc, std::string_view key) {
  const std::string* s = quarnel_base::get_str(doc, key);
  return s ? std::optional(*s) : std::nullopt;
}

bool success(long status) { return status >= 200 && status < 300; }

// Must run right after the failing call, before anything else can change errno.
std::string system_error(std::string what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string current_target() {
#if defined(__x86_64__)
  std::string cpu = "x86_64";
#elif defined(__aarch64__)
  std::string cpu = "aarch64";
#elif defined(__i386__)
  std::string cpu = "i686";
#elif defined(__arm__)
  std::string cpu = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string cpu = "riscv64";
#else
  std::string cpu = "unknown";
#endif
  // Gives e.g. "linux-x86_64"; a CPU that is not listed gives "linux-unknown".
  return "linux-" + cpu;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compare_numbers(va->core[i], vb->core[i])) return c;
  }
  // A pre-release comes before its release.
  if (va->pre.empty() || vb->pre.empty()) {
    // E.g. "1.0.0-rc.1" against "1.0.0": only the first has a pre-release, so the result is -1.
    return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  // When one list is a prefix of the other, the longer one sorts later: "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

quarnel_base::Result<std::optional<Update>, std::string> check(const Settings& settings) {
  if (auto key = usable_key(settings); !key) return Err{key.error()};
  if (settings.endpoint.empty()) return Err{std::string("no update server is configured")};
  auto got = quarnel_platform::https::get(
      {settings.endpoint, {}, settings.check_time_limit, settings.max_manifest, settings.ca_file, {}});
  if (!got) return Err{"could not fetch the update manifest: " + got.error()};
  // 204 is tested before the 2xx range, so it means no update instead of a failed parse of an
  // empty body.
  if (got->status == 204) return std::optional<Update>{};
  if (!success(got->status)) return Err{"the update server answered HTTP " + std::to_string(got->status)};

  auto doc = quarnel_base::parse_json(got->body, MANIFEST_DEPTH);
  if (!doc || !doc->is_object()) return Err{std::string("the update manifest is not a JSON object")};
  const std::string* version = quarnel_base::get_str(*doc, "version");
  if (version == nullptr) return Err{std::string("the update manifest has no version")};
  // An offered or running version that cannot be parsed is an error, not "no update".
  auto order = compare_versions(*version, settings.current_version);
  if (!order) {
    return Err{"cannot compare the offered version \"" + *version + "\" with the running version \"" +
               settings.current_version + "\""};
  }
  // An equal or older offer counts as no update, so a check never offers a downgrade.
  if (*order <= 0) return std::optional<Update>{};

  // This target's entry, else the download at the top level of a single-target manifest.
  const Json* from = &*doc;
  // A null platforms value counts as absent. The exact target is tried before target-bundle; when
  // neither entry exists, from stays at the top level.
  if (const Json* platforms = quarnel_base::find(*doc, "platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return Err{std::string("the update manifest's platforms is not an object")};
    if (const Json* entry = quarnel_base::find(*platforms, settings.target)) {
      from = entry;
    } else if (const Json* bundled =
                   quarnel_base::find(*platforms, settings.target + "-" + settings.bundle)) {
      from = bundled;
    }
  }
  const std::string* url = quarnel_base::get_str(*from, "url");
  const std::string* signature = quarnel_base::get_str(*from, "signature");
  if (url == nullptr || signature == nullptr) {
    return Err{"the update manifest has no download with a signature for " + settings.target};
  }
  // notes and pub_date always come from the manifest's top level, never from a platform entry.
  return std::optional<Update>(
      Update{*version, optional_text(*doc, "notes"), optional_text(*doc, "pub_date"), *url, *signature});
}

quarnel_base::Result<quarnel_base::Done> download_and_install(const Settings& settings,
                                                              const Update& update) {
  auto key = usable_key(settings);
  if (!key) return Err{key.error()};
  if (settings.program.empty()) return Err{std::string("cannot find this program's file")};
  auto got = quarnel_platform::https::get(
      {update.url, {}, settings.download_time_limit, settings.max_download, settings.ca_file, {}});
  if (!got) return Err{"could not download the update: " + got.error()};
  if (!success(got->status)) return Err{"the download server answered HTTP " + std::to_string(got->status)};
  // The full body is verified before anything is written, so a body that fails the check never
  // touches the program file.
  if (auto signed_by_key = minisign::verify(*key, update.signature, got->body); !signed_by_key) {
    return Err{signed_by_key.error()};
  }
  if (auto installed = replace_file(settings.program, got->body); !installed) {
    return Err{"could not install the update: " + installed.error()};
  }
  return quarnel_base::Done{};
}

quarnel_base::Result<quarnel_base::Done> replace_file(const std::string& path, std::string_view content) {
  std::error_code ec;
  // Links are resolved first, so the real file is replaced rather than a symlink that points to
  // it.
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return Err{"cannot find " + path + ": " + ec.message()};
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Err{system_error("cannot read " + target.string())};
  if (!S_ISREG(st.st_mode)) return Err{target.string() + " is not a regular file"};

  // The mode it had (a program must stay runnable), and flushed, file and folder: a crash
  // right after an update must not leave an empty or half program behind.
  auto written = quarnel_base::write_file_atomically(target, content, {true, true, st.st_mode & 07777});
  if (!written) return Err{written.error().message()};
  return quarnel_base::Done{};
}

}  // namespace quarnel_desk::window_shell::updater

#pragma once
// probe-api-keys: for each provider, whether the key this machine holds for it works, asked
// of the provider itself. The key never appears in the result.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"

namespace quarnel_bridge::keys {

using quarnel_base::Json;

struct Provider {
  std::string backend;                 // the backend whose key this is: claude, codex, ...
  std::vector<std::string> variables;  // the first one set and not empty holds the key
  bool key_file = false;               // the project's Moonshot key file, after the variables
  std::string base;                    // the key-check base address (a build setting)
  std::string path;                    // asked of base with a GET
  // The header lines that carry the key: sent to base alone, never after a redirect.
  std::function<std::vector<std::string>(const std::string& key)> headers;
  std::vector<std::string> plain_headers;  // further header lines, which hold no key
};

struct Settings {
  std::vector<Provider> providers;
  std::chrono::milliseconds time_limit{5000};  // per request
  std::string ca_file;                         // empty: the system's trust anchors
  std::filesystem::path project_dir;           // where the Moonshot key file lies
};

// The six providers with the key-check bases this program was built with.
Settings default_settings(const std::filesystem::path& project_dir);

// Where a provider's key comes from and the key itself; nullopt when it has none. A key that
// holds a control character counts as none: it cannot travel in a header.
struct Key {
  std::string source;  // the variable's name, or "key-file"
  std::string value;
};
std::optional<Key> find_key(const Provider& p, const std::filesystem::path& project_dir);

// One row per provider, in order: {"key_name": "<backend>:<source>", "status", "provider_response_snippet"}.
// "MISSING" without a key; otherwise from one GET of base + path: "OK" on 2xx, "INVALID" on
// 401 or 403, "DEGRADED" on 429, 5xx or any other status (a redirect, which is not followed,
// included), "STALE" when no answer came (the time limit, or no connection). The requests run
// at the same time. The snippet is at most SNIPPET_CHARS characters and never holds the key.
inline constexpr std::size_t SNIPPET_CHARS = 160;
Json probe_all(const Settings& settings);

// text with control characters made blanks and then every occurrence of key replaced (so no
// blank made here can complete one), cut to n characters. Never holds the key.
std::string snippet(std::string_view text, const std::string& key, std::size_t n = SNIPPET_CHARS);

}  // namespace quarnel_bridge::keys

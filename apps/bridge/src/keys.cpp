/*
 * Checks each provider's API key by asking that provider's key-check endpoint, and turns each
 * answer into a row with a status and a scrubbed response snippet. default_settings builds the
 * provider list from base addresses set at build time. find_key takes a key from the provider's
 * environment variables or, when key_file is set, from a JSON file in the project. probe_all
 * starts one thread per provider that has a key and joins them all before it returns. Each thread
 * writes only its own preallocated row, and every text taken from an answer goes through snippet,
 * which removes the key.
 */
#include "bridge/src/keys.hpp"

#include <cstdlib>
#include <thread>

#include "platform/https.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/kimi.hpp"

#ifndef QUARNEL_KEYCHECK_ANTHROPIC
#error "the key-check base addresses are build settings"
#endif

namespace quarnel_bridge::keys {

namespace {

std::vector<std::string> bearer(const std::string& key) { return {"Authorization: Bearer " + key}; }

// A key that is empty, holds a control character or is not valid UTF-8 is refused.
std::optional<std::string> usable(std::string value) {
  if (value.empty() || quarnel_base::has_control_char(value) || !quarnel_base::is_valid_utf8(value))
    return std::nullopt;
  return value;
}

}  // namespace

Settings default_settings(const std::filesystem::path& project_dir) {
  Settings s;
  s.project_dir = project_dir;
  // This order is the order of the rows, and tests reach providers by index. claude sends its key
  // in x-api-key with a fixed version header that holds no key; the others use a bearer header;
  // only kimi has key_file set.
  s.providers = {
      {"claude",
       {"ANTHROPIC_API_KEY"},
       false,
       QUARNEL_KEYCHECK_ANTHROPIC,
       "/v1/models",
       [](const std::string& key) { return std::vector<std::string>{"x-api-key: " + key}; },
       {"anthropic-version: 2023-06-01"}},
      {"codex", {"OPENAI_API_KEY"}, false, QUARNEL_KEYCHECK_OPENAI, "/v1/models", bearer, {}},
      {"minimax", {"MINIMAX_API_KEY"}, false, QUARNEL_KEYCHECK_MINIMAX, "/v1/models", bearer, {}},
      {"glm",
       {"ZAI_API_KEY", "GLM_API_KEY", "ZHIPUAI_API_KEY"},
       false,
       QUARNEL_KEYCHECK_GLM,
       "/models",
       bearer,
       {}},
      {"kimi", {"MOONSHOT_API_KEY"}, true, QUARNEL_KEYCHECK_MOONSHOT, "/v1/models", bearer, {}},
      {"deepseek", {"DEEPSEEK_API_KEY"}, false, QUARNEL_KEYCHECK_DEEPSEEK, "/models", bearer, {}},
  };
  return s;
}

std::optional<Key> find_key(const Provider& p, const std::filesystem::path& project_dir) {
  for (const auto& name : p.variables) {
    const char* v = std::getenv(name.c_str());
    // A variable that is set but empty is skipped, and the next one is tried.
    if (v == nullptr || *v == '\0') continue;
    if (auto key = usable(v)) return Key{name, std::move(*key)};
    // The first variable with a value decides: if its value is unusable there is no key, and
    // neither the later variables nor the key file are tried.
    return std::nullopt;
  }
  if (!p.key_file) return std::nullopt;
  // The read is capped at KEY_FILE_MAX_BYTES; a failed read, text that does not parse, or a
  // missing api_key string all end with no key.
  auto text = quarnel_base::read_text_file(project_dir / ".quarnel" / "desk" / "non-secret-kimi-key.json",
                                           quarnel_core::sources::kimi::KEY_FILE_MAX_BYTES);
  auto doc = text ? quarnel_base::parse_json(*text) : std::nullopt;
  const std::string* key = doc ? quarnel_base::get_str(*doc, "api_key") : nullptr;
  if (!key) return std::nullopt;
  if (auto k = usable(*key)) return Key{"key-file", std::move(*k)};
  return std::nullopt;
}

std::string snippet(std::string_view text, const std::string& key, std::size_t n) {
  std::string s = quarnel_base::lossy_utf8(text);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  s = quarnel_platform::https::without_secret(std::move(s), key, "[key]");
  return std::string(quarnel_base::take_chars(quarnel_base::trim(s), n));
}

Json probe_all(const Settings& settings) {
  const std::size_t n = settings.providers.size();
  // rows is sized before any thread starts and never resized, so the reference each thread holds
  // to rows[i] stays valid until the join.
  std::vector<Json> rows(n);
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < n; ++i) {
    const Provider& p = settings.providers[i];
    const std::optional<Key> key = find_key(p, settings.project_dir);
    Json& row = rows[i];
    // Without a key, the name shows the first variable the provider would read, or key-file if it
    // reads no variable.
    row["key_name"] = p.backend + ":" +
                      (key                   ? key->source
                       : p.variables.empty() ? "key-file"
                                             : p.variables.front());
    if (!key) {
      row["status"] = "MISSING";
      row["provider_response_snippet"] = "no key found";
      continue;
    }
    // The key is captured by value because key is local to this iteration; settings, p and row
    // outlive every thread, which is joined below.
    auto ask = [&settings, &p, &row, k = key->value] {
      quarnel_platform::https::Request req;
      req.url = p.base + p.path;
      req.headers = p.plain_headers;
      req.sensitive_headers = p.headers(k);
      req.time_limit = settings.time_limit;
      req.max_body = 64 * 1024;
      req.ca_file = settings.ca_file;
      auto res = quarnel_platform::https::get(req);
      if (!res) {
        row["status"] = "STALE";
        row["provider_response_snippet"] = snippet(res.error(), k);
        return;
      }
      const long code = res->status;
      // For example 204 gives OK, 403 gives INVALID, and 302 or 429 give DEGRADED.
      row["status"] = code >= 200 && code < 300 ? "OK" : code == 401 || code == 403 ? "INVALID" : "DEGRADED";
      row["provider_response_snippet"] = snippet("HTTP " + std::to_string(code) + " " + res->body, k);
    };
    try {
      // The thread gets its own copy of the lambda, key included.
      running.emplace_back(ask);
    } catch (const std::system_error&) {
      ask();  // no thread to be had: this one is asked on its own
    }
  }
  // Every thread is joined before rows is read, so no row is still being written when the result
  // is built.
  for (auto& t : running) t.join();
  return Json(rows);
}

}  // namespace quarnel_bridge::keys

/*
 * Reads a Moonshot account's balance. load_key finds the key. probe_with asks the China base and
 * then the international base, and maps the first 2xx answer to three balance fields plus that
 * endpoint's URL. Any failure becomes an error object. probe reads the endpoint set shared through
 * endpoints_mu, which use_endpoints may replace. The key is taken out of every text that leaves
 * probe_with, body members and error text alike.
 */
#include "quarnel-core/sources/kimi.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/https.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"

#if !defined(QUARNEL_MOONSHOT_CHINA_BASE) || !defined(QUARNEL_MOONSHOT_INTERNATIONAL_BASE)
#error "the build names the Moonshot API hosts"
#endif

namespace quarnel_core::sources::kimi {

namespace {

namespace https = quarnel_platform::https;

// Guards endpoints_in_use; while that is empty, every probe uses build_endpoints().
std::mutex endpoints_mu;
std::optional<Endpoints> endpoints_in_use;

Endpoints current_endpoints() {
  std::lock_guard lock(endpoints_mu);
  // Returns a copy taken under the lock, so a probe never sees a replacement half written.
  return endpoints_in_use ? *endpoints_in_use : build_endpoints();
}

// Any failure gives nullopt: an unreadable or oversized file, text that is not JSON, or an api_key
// that is missing or not a string. An empty string still counts as a key.
std::optional<std::string> key_from_file(const std::filesystem::path& key_file) {
  auto text = quarnel_base::read_text_file(key_file, KEY_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  auto doc = quarnel_base::parse_json(*text);
  if (!doc) return std::nullopt;
  const std::string* key = quarnel_base::get_str(*doc, "api_key");
  if (key == nullptr) return std::nullopt;
  return *key;
}

// An absent member gives null, so each of the three balance fields is present in the result.
Json member(const Json& obj, std::string_view key) {
  const Json* v = quarnel_base::find(obj, key);
  return v ? *v : Json(nullptr);
}

// The value with the key out of every text in it, names of members included: a server may
// echo the key it was sent anywhere in its answer.
Json without_key(const Json& v, std::string_view key) {
  if (v.is_string()) return https::without_secret(v.get<std::string>(), key);
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(without_key(e, key));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [name, e] : v.items()) out[https::without_secret(name, key)] = without_key(e, key);
    return out;
  }
  // Numbers, booleans and null hold no text, so they pass through unchanged.
  return v;
}

}  // namespace

Endpoints build_endpoints() { return {QUARNEL_MOONSHOT_CHINA_BASE, QUARNEL_MOONSHOT_INTERNATIONAL_BASE, ""}; }

void use_endpoints(Endpoints endpoints) {
  std::lock_guard lock(endpoints_mu);
  endpoints_in_use = std::move(endpoints);
}

std::optional<std::string> load_key(const std::filesystem::path& key_file) {
  std::optional<std::string> key;
  const char* env = std::getenv("MOONSHOT_API_KEY");
  if (env != nullptr && *env != '\0' && quarnel_base::is_valid_utf8(env)) {
    key = env;
  } else {
    key = key_from_file(key_file);
  }
  // Checked after the source is chosen: a variable holding a control character gives no key, even
  // when the file holds a good one.
  if (key && quarnel_base::has_control_char(*key)) return std::nullopt;
  return key;
}

Json probe_with(const std::filesystem::path& key_file, const Endpoints& endpoints,
                std::chrono::milliseconds request_limit) {
  const auto key = load_key(key_file);
  if (!key) return Json{{"error", "no key configured"}, {"hint", NO_KEY_HINT}};
  std::string last;
  for (const std::string* base : {&endpoints.china_base, &endpoints.international_base}) {
    const std::string url = *base + std::string(BALANCE_PATH);
    https::Request request;
    request.url = url;
    request.time_limit = request_limit;
    request.ca_file = endpoints.ca_file;
    request.sensitive_headers = {"Authorization: Bearer " + *key};
    auto got = https::fetch(request);
    if (!got) {
      const auto& failure = got.error();
      // A NO_CLIENT failure ends the probe at once, without trying the second endpoint and without
      // the hint. Other failures record their text and go on to the next base.
      if (failure.kind == https::Failure::Kind::NO_CLIENT)
        return Json{{"error", https::without_secret(failure.text, *key)}};
      last = failure.kind == https::Failure::Kind::TIMEOUT ? std::string("timeout") : failure.text;
      continue;
    }
    // A body that did not arrive whole, or is not JSON, is null.
    const Json body = without_key(
        got->cut.empty() ? quarnel_base::parse_json(got->body).value_or(Json(nullptr)) : Json(nullptr), *key);
    // Any status outside 200–299, redirects included, is a failure. For example, 401 with body
    // {"a":1} records "401 Unauthorized {"a":1}", with the body already scrubbed and dumped.
    if (got->status < 200 || got->status > 299) {
      last = std::to_string(got->status) + " " + std::string(https::reason_phrase(got->status)) + " " +
             body.dump();
      continue;
    }
    const Json* data = quarnel_base::find(body, "data");
    // Balances are read under a data member or else at the top level. A data member holding null
    // makes all three fields null.
    const Json& balances = data ? *data : body;
    Json out = Json::object();
    out["available_balance"] = member(balances, "available_balance");
    out["cash_balance"] = member(balances, "cash_balance");
    out["voucher_balance"] = member(balances, "voucher_balance");
    out["endpoint"] = url;
    return out;
  }
  // Also the key spelt by the body's text together with what stands around it.
  return Json{{"error", https::without_secret(std::move(last), *key)}, {"hint", ALL_FAILED_HINT}};
}

Json probe(std::shared_ptr<const CoreConfig> config) {
  return probe_with(config->kimi_key_file, current_endpoints());
}

}  // namespace quarnel_core::sources::kimi

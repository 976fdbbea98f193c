#pragma once
// The kimi provider's live quota: the balance of the user's Moonshot account, asked of the
// China region's balance endpoint first and the international one second. The key travels
// only in the Authorization header of those two requests.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_core::sources::kimi {

using quarnel_base::Json;

inline constexpr std::string_view BALANCE_PATH = "/v1/users/me/balance";
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{3};
inline constexpr std::string_view NO_KEY_HINT =
    "set MOONSHOT_API_KEY or put {\"api_key\": \"...\"} in .quarnel/desk/non-secret-kimi-key.json";
inline constexpr std::string_view ALL_FAILED_HINT = "key rejected by all Moonshot endpoints";
// The key file holds one short key; a larger file is unreadable, as a missing one is. Every
// reader of the file holds it to this.
inline constexpr std::size_t KEY_FILE_MAX_BYTES = std::size_t{64} << 10;

struct Endpoints {
  std::string china_base;  // an https:// address without the path
  std::string international_base;
  std::string ca_file;  // trust anchors used instead of the system's; empty: the system's
};

// This build's endpoints: the regional API hosts the build names (by default the real ones).
Endpoints build_endpoints();
// For a harness that runs the real back end against servers of its own: the endpoints every
// later probe asks. Called before the first probe; nothing in the shipped program calls it.
void use_endpoints(Endpoints endpoints);

// MOONSHOT_API_KEY when it is set, valid UTF-8 and not empty; else the key file's `api_key`
// text (empty included). A key holding a control character would break the request header it
// travels in, so it counts as no key wherever it came from.
std::optional<std::string> load_key(const std::filesystem::path& key_file);

// The balances of the first endpoint that answers 2xx, with that endpoint's address; or the
// no-key error, or the last endpoint's failure with the all-failed hint.
Json probe_with(const std::filesystem::path& key_file, const Endpoints& endpoints,
                std::chrono::milliseconds request_limit = REQUEST_TIME_LIMIT);

// The probe of the snapshot: the configured key file against the endpoints in use.
Json probe(std::shared_ptr<const CoreConfig> config);

}  // namespace quarnel_core::sources::kimi

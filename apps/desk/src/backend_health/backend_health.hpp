#pragma once
// Whether each model backend can be used right now, for the backend-health strip: the
// project's backend policy first, then the bridge's API-key probe, then recent token activity.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_desk::backend_health {

enum class HealthState { Healthy, Degraded, Unreachable, DisabledByPolicy, Unknown };
std::string_view state_text(HealthState state);

// .quarnel/backend-policy.json of the project; an empty object when it cannot be read or is
// not JSON.
quarnel_base::Json read_policy(const std::filesystem::path& project_dir);

// Trimmed and ASCII-lowered, the backend whose name the text begins with ("moonshot" is
// kimi); nullopt for any other text.
std::optional<std::string_view> canon_backend(std::string_view name);
// Every backend the policy's default_backend and default_models keys name.
std::vector<std::string_view> active_backends(const quarnel_base::Json& policy);
// OK, DEGRADED, STALE/INVALID/MISSING after trimming and ignoring case; anything else unknown.
HealthState map_probe_status(std::string_view status);

// The six rows: backend, state, detail, source, probed.
quarnel_base::Json compute_health(const quarnel_base::Json& policy, const quarnel_base::Json& probes,
                                  const quarnel_base::Json& snapshot);

// The bridge's API-key probe: the list it printed (empty when it printed no array) and the
// error to show, if any.
struct ProbeRun {
  quarnel_base::Json probes = quarnel_base::Json::array();
  std::optional<std::string> error;
};
// The bridge checks every key at once, each request under a few seconds' limit of its own; a
// bridge still running well past that is stuck (a key replacement that never ends was seen),
// and each retry of the strip would leave one more behind.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{15000};

// Runs bridge_bin with "probe-api-keys" "--json" in the project; past the limit it is killed
// with its group. It blocks for up to the limit, so the caller runs it on the pool for
// blocking work.
ProbeRun run_probe(const quarnel_core::CoreConfig& config,
                   std::chrono::milliseconds time_limit = PROBE_TIME_LIMIT);

// The answer of qn_backend_health: {"backends": the rows, "probeError": text or null}.
quarnel_base::Json health_answer(const quarnel_base::Json& policy, const ProbeRun& probe,
                                 const quarnel_base::Json& snapshot);

}  // namespace quarnel_desk::backend_health

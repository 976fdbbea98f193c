#pragma once
// The snapshot document: the status-line base completed with every other source's result.
#include <string_view>

#include "quarnel-core/cache.hpp"
#include "quarnel-core/log_activity.hpp"
#include "quarnel-core/util/json.hpp"

namespace quarnel_core::aggregator {

// Named in the GLM provider's hint.
inline constexpr std::string_view GLM_API_PLATFORM = "the GLM open platform";

// Writes each agent's route, state and liveness, the queue's blocked count, `governance`,
// `extended` and `cost` into status and returns it. Every input is read defensively: a
// missing value or one of another type counts as absent, and a probe result that is not an
// object as a failed probe. The only outside lookup is the age of the cached "quota" entry.
Json merge(Json status, Json quota, Json codex_live, Json kimi_bal, Json tasks, Json bus, Json sprint,
           Json git, Json tokens, const cache::Cache& cache, LogActivity log_activity, Json backend_policy,
           Json governance);

}  // namespace quarnel_core::aggregator

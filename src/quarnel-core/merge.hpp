#pragma once
// The snapshot document: the status-line base completed with every other source's result.
#include <cstdint>
#include <optional>

#include "quarnel-base/json.hpp"
#include "quarnel-core/log_activity.hpp"

namespace quarnel_core::merge {

using quarnel_base::Json;

// Everything one merge reads, named so that two sources cannot trade places at a call site.
// Each probe or source result sits under its cache key; `status` is the status-line base
// that the merge completes. A bridge report is absent when no probe answered for it; a JSON
// null is what the bridge printed, a report like any other. `quota_age_sec` is how many whole
// seconds ago the quota report was stored, absent when none is.
struct MergeInputs {
  Json status;
  std::optional<Json> quota;
  std::optional<std::int64_t> quota_age_sec;
  Json codex_live;
  Json kimi_bal;
  std::optional<Json> governance;
  Json tasks;
  Json bus;
  Json sprint;
  Json git;
  Json tokens;
  Json backend_policy;
  log_activity::LogActivity log_activity;
};

// Writes each agent's route, state and liveness, the queue's blocked count, `governance`,
// `extended` and `cost` into the status base and returns it. Every input is read defensively:
// a missing value or one of another type counts as absent. A bridge report (quota, governance)
// has failed only when it is absent or an object with an `error` key; any other value, null
// included, is the report. Nothing is looked up outside the inputs.
Json merge(MergeInputs in);

}  // namespace quarnel_core::merge

#pragma once
// The bridge's reports, computed from the project's own files. Each is a JSON object, or the
// text of why it cannot be made.
#include <filesystem>
#include <string>

#include "bridge/src/workspace.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_bridge::reports {

using quarnel_base::Json;
using quarnel_base::Result;

// quota-balance: {"project_dir", "default_backend", "agent_backends": role id -> backend (the
// role's own backend in the backend policy, else the policy's default backend),
// "providers": provider -> {"roles": role ids routed to it, "models": the models they run}}.
// The providers are the roster's six, then "unknown" when some backend maps to none.
Result<Json> quota_balance(const std::filesystem::path& project_dir);

// governance-metrics over the task records: {"tasks_total", "open_total", "closed_total",
// "by_status": status -> count (lower-cased, "(none)" for a record without one, in text
// order), "unreadable_records"}. Closed tasks (done, closed, completed, cancelled, canceled,
// superseded) are counted only when include_closed is set.
Json governance_metrics(const std::filesystem::path& state_root, bool include_closed);
// The same over the task records a source tells (the state root's, read one at a time, above).
Json governance_metrics(const workspace::TaskSource& tasks, bool include_closed);

// The tier ladder, lowest first.
inline constexpr const char* TIERS[] = {"DECLARED_ONLY", "RUNTIME_OBSERVED", "L1_PASS",
                                        "L2_PASS",       "FULL_GATE_PASS",   "CANONICAL_VERIFIED"};

// verify-mainline-tier: the highest tier the main line's tasks earn, every task of the line
// counted. {"main_line_id", "max_allowed_tier", "allowed_tier_explanation",
// "missing_conditions": what keeps the line from the next tier, "tasks",
// "tasks_by_tier": tier -> count}. An error when no task record names the line.
Result<Json> verify_mainline_tier(const std::filesystem::path& state_root, const std::string& main_line_id);
// The same over the task records a source tells, with the bus of the state root.
Result<Json> verify_mainline_tier(const workspace::TaskSource& tasks, const std::filesystem::path& state_root,
                                  const std::string& main_line_id);

}  // namespace quarnel_bridge::reports

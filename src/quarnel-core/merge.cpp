/*
 * Builds the snapshot document by completing the status-line base with the other sources' results.
 * build_tables first folds tasks, tokens and the bridge's quota report into tables indexed by
 * roster position. Backends pairs those tables with the backend policy, so that policy wins over
 * the bridge in the same way for agent routes and for routing counts. merge then rewrites each
 * agent object in place and builds the routing, providers, task summary and cost blocks. It
 * attaches them under "extended" and "cost". Lookups go through member and copy_or, so a missing
 * key reads as null or as a caller-given default.
 */
#include "quarnel-core/merge.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quarnel-base/num.hpp"
#include "quarnel-core/cache_keys.hpp"
#include "quarnel-core/cost.hpp"
#include "quarnel-core/liveness.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/util/age_sort.hpp"

#ifndef QUARNEL_GLM_API_PLATFORM
#error "the build names GLM's API platform"
#endif

namespace quarnel_core::merge {
namespace {

using quarnel_base::find;
using quarnel_base::get_i64;
using quarnel_base::get_str;

// Every per-agent table is sized by this; roster_index only returns positions below it.
constexpr std::size_t ROLES = roster::ROSTER.size();
constexpr std::string_view CONFLICT_NOTE =
    "bridge and policy disagree; policy is canonical. Display shows policy value.";
constexpr std::string_view CLAUDE_HINT =
    "Claude Code exposes no rate-limit API; display removed by owner directive.";

// Keys the task source appends beside the capped blocked list: the count of every blocked
// task and the short codes of every agent holding one.
constexpr std::string_view TASKS_BLOCKED_TOTAL = "blocked_total";
constexpr std::string_view TASKS_BLOCKED_AGENTS = "blocked_agents";

// One static null shared by every lookup, so member can return a reference that stays valid for
// the whole program when a key is missing.
const Json& null_json() {
  static const Json n;
  return n;
}

// Always yields a reference, never a pointer, so lookups chain as member(member(x, a), b) without
// null checks in between.
const Json& member(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? *v : null_json();
}

// The found value is copied whatever its JSON type; the fallback is used only when the key is
// absent. So {"total": "x"} gives "x", not 0.
Json copy_or(const Json& obj, std::string_view key, Json fallback) {
  const Json* v = find(obj, key);
  return v ? *v : std::move(fallback);
}

bool has_key(const Json& obj, std::string_view key) { return find(obj, key) != nullptr; }

// The network probes always answer with an object, so anything else means the result is missing.
bool failed(const Json& result) { return !result.is_object() || has_key(result, "error"); }

// The bridge's report is handed on whatever its JSON type; only an object that names an error
// is a failure, and a report that no probe gave.
bool bridge_failed(const std::optional<Json>& report) { return !report || has_key(*report, "error"); }

// An absent quota report reads as null, so build_tables finds no agent_backends and every bridge
// slot stays nullptr.
const Json& report_or_null(const std::optional<Json>& report) { return report ? *report : null_json(); }

// Linear scan of the roster's short codes; an empty or unknown code gives nullopt.
std::optional<std::size_t> roster_index(std::string_view short_code) {
  for (std::size_t i = 0; i < ROLES; ++i)
    if (roster::ROSTER[i].short_code == short_code) return i;
  return std::nullopt;
}

// Goes through map_short first, so only names that map_short accepts find a position.
std::optional<std::size_t> mapped_index(std::string_view name) {
  const auto code = roster::map_short(name);
  return code ? roster_index(*code) : std::nullopt;
}

// Agent tables indexed by roster position: map_short only ever yields roster codes.
struct Tables {
  // Summed pending counts per agent; names that map to no roster entry go to unknown_assignees
  // instead.
  std::array<std::int64_t, ROLES> pending{};
  Json unknown_assignees = Json::object();
  // nullopt means no token data for the agent, which the output keeps apart from a real 0.
  std::array<std::optional<std::int64_t>, ROLES> output_tokens{};
  // Pointers into the quota report's strings, valid only while that report lives; merge keeps
  // in.quota alive until it returns.
  std::array<const std::string*, ROLES> bridge{};
  std::array<bool, ROLES> blocked{};
};

Tables build_tables(const Json& quota, const Json& tasks, const Json& tokens) {
  Tables t;
  const Json& pending = member(tasks, "pending_by_agent");
  if (pending.is_object()) {
    for (const auto& [name, value] : pending.items()) {
      // A count that is not an integer adds 0, but the name is still recorded. Two names mapping
      // to the same roster entry add together with saturation instead of overflowing.
      const std::int64_t n = quarnel_base::as_i64(value).value_or(0);
      if (auto i = mapped_index(name)) {
        t.pending[*i] = quarnel_base::sat_add(t.pending[*i], n);
      } else {
        t.unknown_assignees[name] = n;
      }
    }
  }
  const Json& by_role = member(tokens, "by_role_30m");
  if (by_role.is_object()) {
    for (const auto& [role, value] : by_role.items()) {
      auto i = mapped_index(role);
      // Token roles are tried through map_short first, then as a bare short code; roles matching
      // neither are dropped, not kept as unknown.
      if (!i) i = roster_index(role);
      if (!i) continue;
      t.output_tokens[*i] =
          quarnel_base::sat_add(t.output_tokens[*i].value_or(0), quarnel_base::as_i64(value).value_or(0));
    }
  }
  const Json& bridge = member(quota, "agent_backends");
  if (bridge.is_object()) {
    for (const auto& [role, value] : bridge.items()) {
      if (!value.is_string()) continue;
      // Non-string backends and unmapped roles are skipped. A later key mapping to the same
      // position overwrites the earlier pointer.
      if (auto i = mapped_index(role)) t.bridge[*i] = value.get_ptr<const std::string*>();
    }
  }
  const Json& blocked_list = member(tasks, "blocked_list");
  if (blocked_list.is_array()) {
    for (const Json& entry : blocked_list) {
      if (const std::string* who = get_str(entry, "assignee"))
        if (auto i = mapped_index(*who)) t.blocked[*i] = true;
    }
  }
  // The blocked list is capped at five; the full set of blocked assignees rides beside it.
  const Json& blocked_agents = member(tasks, TASKS_BLOCKED_AGENTS);
  if (blocked_agents.is_array()) {
    for (const Json& who : blocked_agents) {
      if (!who.is_string()) continue;
      const auto& s = who.get_ref<const std::string&>();
      // Here the order is reversed: the short code is tried first, then map_short.
      auto i = roster_index(s);
      if (!i) i = mapped_index(s);
      if (i) t.blocked[*i] = true;
    }
  }
  return t;
}

struct StateRow {
  std::string_view state;
  std::string_view detail;
};

// The checks run in a fixed order of precedence, so the first match wins. An agent that is alive,
// holds a task and is also blocked reads working/claimed. One that is alive, has no task, was
// active 200 seconds ago and has 3 pending reads working/active_output.
StateRow agent_state(bool alive, bool has_task, bool recently_active, bool blocked, std::int64_t pending) {
  if (!alive) return {"offline", "offline"};
  if (has_task) return {"working", "claimed"};
  if (recently_active) return {"working", "active_output"};
  if (blocked) return {"blocked", "blocked"};
  if (pending >= 1) return {"queued", "addressed"};
  return {"idle", "idle"};
}

// What the routing and the agents both need to know about the backends.
struct Backends {
  const Tables& tables;
  const Json& policy;  // backend_policy.agent_backends

  const std::string* bridge_of(std::string_view code) const {
    auto i = roster_index(code);
    return i ? tables.bridge[*i] : nullptr;
  }
  const std::string* policy_of(std::string_view code) const { return get_str(policy, code); }
  // A policy entry wins; the bridge's value is used only when policy names none.
  const std::string* effective_of(std::string_view code) const {
    const std::string* p = policy_of(code);
    return p ? p : bridge_of(code);
  }
};

// Inclusive bound: an age of 300 is recent, 301 is not.
constexpr std::uint64_t RECENT_ACTIVITY_SEC = 300;

void merge_agent(Json& agent, const Tables& t, const Backends& backends, const Json& tasks,
                 const log_activity::LogActivity& log_activity, const Json& backend_policy) {
  const std::string* short_ptr = get_str(agent, "short");
  // A missing short code becomes "". That finds no roster position, so pending is 0 and blocked is
  // false.
  const std::string short_code = short_ptr ? *short_ptr : std::string();
  // Only a JSON true counts as alive.
  const bool alive = member(agent, "alive") == true;
  const auto idx = roster_index(short_code);
  const std::int64_t pending = idx ? t.pending[*idx] : 0;
  const bool blocked = idx && t.blocked[*idx];
  const Json& task = member(member(tasks, "current_tasks"), short_code);
  // Any non-null value under current_tasks counts as a claimed task.
  const bool has_task = !task.is_null();
  std::optional<std::uint64_t> age;
  if (auto it = log_activity.find(short_code); it != log_activity.end()) age = it->second;
  const bool recently_active = age && *age <= RECENT_ACTIVITY_SEC;

  const std::string* bridge = backends.bridge_of(short_code);
  const std::string* policy = backends.policy_of(short_code);
  const std::string* effective = policy ? policy : bridge;
  // A conflict needs both sources present and different; the route still shows the policy value.
  const bool conflict = bridge && policy && *bridge != *policy;
  const std::string_view provider =
      effective ? roster::backend_provider(*effective) : roster::UNKNOWN_PROVIDER;
  const Json& model = member(member(backend_policy, "agent_models"), short_code);

  Json route = Json::object();
  route["backend"] = effective ? Json(*effective) : Json();
  // Names which source supplied the backend, or null when neither did.
  route["backend_source"] = policy ? Json("policy") : bridge ? Json("bridge") : Json();
  route["provider"] = provider;
  route["model"] = model;
  route["model_source"] = model.is_null() ? Json() : Json("policy");
  route["conflict"] = conflict;
  if (conflict) {
    Json detail = Json::object();
    detail["backend_bridge"] = *bridge;
    detail["backend_policy"] = *policy;
    detail["note"] = CONFLICT_NOTE;
    route["conflict_detail"] = std::move(detail);
  } else {
    route["conflict_detail"] = nullptr;
  }

  const StateRow row = agent_state(alive, has_task, recently_active, blocked, pending);
  agent["route"] = std::move(route);
  agent["pending"] = pending;
  agent["state"] = row.state;
  agent["state_detail"] = row.detail;
  // Null when the agent has no token entry, so "no data" is not shown as 0.
  agent["output_tokens_30m"] = idx && t.output_tokens[*idx] ? Json(*t.output_tokens[*idx]) : Json();
  agent["backend"] = effective ? Json(*effective) : Json();
  agent["model"] = model;
  agent["fallbacks"] = member(member(backend_policy, "agent_fallbacks"), short_code);
  agent["current_task"] = task;
  agent["has_blocked_queue"] = blocked;
  agent["log_activity_sec"] = age ? Json(*age) : Json();
  agent["liveness"] = liveness::to_text(liveness::classify(has_task, age));
}

// Counts every roster role under the provider of its effective backend, with slot N for unknown.
// Because each role adds exactly one, agents_total equals the roster size. The guard below only
// matters for an empty roster.
Json routing_block(const Backends& backends, const Json& tokens, const Json& tokens_8h) {
  constexpr std::size_t N = roster::PROVIDERS.size();
  std::array<std::int64_t, N + 1> counts{};  // the last slot is "unknown"
  auto provider_slot = [](std::string_view provider) {
    for (std::size_t i = 0; i < N; ++i)
      if (roster::PROVIDERS[i].name == provider) return i;
    return N;
  };
  for (const auto& role : roster::ROSTER) {
    const auto code = roster::map_short(role.id);
    const std::string* backend = backends.effective_of(code ? *code : std::string_view());
    ++counts[provider_slot(
        roster::backend_provider(backend ? std::string_view(*backend) : std::string_view()))];
  }
  std::int64_t agents_total = 0;
  for (auto c : counts) agents_total = quarnel_base::sat_add(agents_total, c);

  Json counts_json = Json::object();
  Json pct = Json::object();
  for (std::size_t i = 0; i <= N; ++i) {
    const std::string name(i < N ? roster::PROVIDERS[i].name : roster::UNKNOWN_PROVIDER);
    counts_json[name] = counts[i];
    pct[name] = agents_total < 1
                    ? 0
                    : cost::percent(static_cast<double>(counts[i]), static_cast<double>(agents_total));
  }

  Json tokens_out = Json::object();
  Json cost_8h = Json::object();
  std::array<std::int64_t, N> tok{};
  std::array<double, N> usd{};
  std::int64_t tokens_total = 0;
  double cost_total = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string name(roster::PROVIDERS[i].name);
    const Json& window = member(tokens_8h, name);
    // Whatever type the window holds is shown as-is. A non-number still counts as 0 in the sums
    // below.
    tokens_out[name] = copy_or(window, "output_tokens", 0);
    cost_8h[name] = copy_or(window, "cost_usd", 0);
    tok[i] = quarnel_base::as_i64(tokens_out[name]).value_or(0);
    usd[i] = quarnel_base::as_f64(cost_8h[name]).value_or(0);
    tokens_total = quarnel_base::sat_add(tokens_total, tok[i]);
    cost_total += usd[i];
  }
  Json tokens_pct = Json::object();
  Json cost_pct = Json::object();
  for (std::size_t i = 0; i < N; ++i) {
    const std::string name(roster::PROVIDERS[i].name);
    tokens_pct[name] =
        tokens_total < 1 ? 0 : cost::percent(static_cast<double>(tok[i]), static_cast<double>(tokens_total));
    // Both shares are 0 when their total is not positive, so percent never divides by zero.
    cost_pct[name] = cost_total > 0 ? cost::percent(usd[i], cost_total) : 0;
  }

  Json r = Json::object();
  r["counts"] = std::move(counts_json);
  r["pct"] = std::move(pct);
  r["tokens_out_8h"] = std::move(tokens_out);
  r["tokens_pct"] = std::move(tokens_pct);
  r["tokens_total_8h"] = tokens_total;
  // "live" only when the tokens source reports any_found exactly as true.
  r["tokens_source"] = member(tokens, "any_found") == true ? "live" : "not_tracked";
  r["cost_8h_usd"] = std::move(cost_8h);
  r["cost_pct"] = std::move(cost_pct);
  r["cost_total_8h_usd"] = cost::round_money(cost_total);
  return r;
}

Json heuristic_provider(std::int64_t quota_age, std::string hint) {
  Json p = Json::object();
  p["source"] = "policy-cache";
  p["source_age_sec"] = quota_age;
  p["precision"] = "heuristic";
  p["hint"] = std::move(hint);
  return p;
}

// Claude is marked "error" only when the bridge's quota report failed. Codex counts as live only
// when its result is a non-error object carrying secondary_used_pct; only then is its age 0.
// Kimi's hint prefers its own hint, then its error, and is otherwise null.
Json providers_block(const std::optional<Json>& quota, const Json& codex, const Json& kimi,
                     std::int64_t quota_age) {
  Json out = Json::object();

  Json claude = Json::object();
  claude["source"] = bridge_failed(quota) ? "error" : "policy-cache";
  claude["source_age_sec"] = quota_age;
  claude["precision"] = "heuristic";
  claude["hint"] = CLAUDE_HINT;
  out["claude"] = std::move(claude);

  const bool codex_live = !failed(codex) && has_key(codex, "secondary_used_pct");
  Json cx = Json::object();
  cx["session_used_pct"] = member(codex, "primary_used_pct");
  cx["weekly_used_pct"] = member(codex, "secondary_used_pct");
  cx["weekly_resets_at"] = member(codex, "secondary_resets_at");
  cx["source"] = codex_live ? "codex-app-server-live" : "bridge-policy-cache";
  cx["source_age_sec"] = codex_live ? 0 : quota_age;
  cx["precision"] = codex_live ? "live" : "heuristic";
  out["codex"] = std::move(cx);

  const bool kimi_failed = failed(kimi);
  Json km = Json::object();
  km["available_balance"] = member(kimi, "available_balance");
  km["cash_balance"] = member(kimi, "cash_balance");
  km["voucher_balance"] = member(kimi, "voucher_balance");
  km["source"] = kimi_failed ? "not_tracked" : "moonshot-api";
  km["precision"] = kimi_failed ? "unavailable" : "live";
  km["hint"] = has_key(kimi, "hint") ? member(kimi, "hint") : member(kimi, "error");
  out["kimi"] = std::move(km);

  out["glm"] =
      heuristic_provider(quota_age, "GLM via " QUARNEL_GLM_API_PLATFORM "; no live quota API available.");
  out["deepseek"] = heuristic_provider(quota_age, "DeepSeek API; no live quota API available.");
  out["minimax"] = heuristic_provider(quota_age, "MiniMax API; no live quota API available.");
  return out;
}

// blocked_n counts the list as delivered, which is capped. blocked_latest is its first element
// before sorting. top is a copy, sorted by age in descending order and cut to five, so the input
// list is left unchanged.
Json tasks_block(const Json& tasks) {
  Json b = Json::object();
  b["completed_30m"] = copy_or(tasks, "completed_30m", 0);
  b["completed_8h"] = copy_or(tasks, "completed_8h", 0);
  b["total_known"] = copy_or(tasks, "total", 0);
  b["review_queue"] = copy_or(tasks, "review_queue", 0);
  const Json& list = member(tasks, "blocked_list");
  const bool is_list = list.is_array();
  b["blocked_n"] = is_list ? static_cast<std::int64_t>(list.size()) : 0;
  b["blocked_latest"] = is_list && !list.empty() ? list.front() : Json();
  Json top = is_list ? list : Json::array();
  util::sort_by_age_sec_desc(top);
  if (top.size() > 5) top.erase(top.begin() + 5, top.end());
  b["blocked_top"] = std::move(top);
  b["duration_p50_sec"] = copy_or(tasks, "duration_p50_sec", nullptr);
  b["duration_p95_sec"] = copy_or(tasks, "duration_p95_sec", nullptr);
  b["duration_sample_n"] = copy_or(tasks, "duration_sample_n", 0);
  return b;
}

Json refresh_policy() {
  Json p = Json::object();
  using namespace cache_keys;
  // Lists the TTL count of each of the six cache keys under its key name.
  for (const CachedKey& k : {QUOTA, SPRINT, GIT, BUS, TOKENS, TASKS}) p[std::string(k.key)] = k.ttl.count();
  return p;
}

// Adds each provider window's cost_usd, treating a missing or non-number value as 0, then rounds
// once at the end.
double window_cost_sum(const Json& windows) {
  double sum = 0;
  for (const auto& p : roster::PROVIDERS)
    sum += quarnel_base::as_f64(member(member(windows, p.name), "cost_usd")).value_or(0);
  return cost::round_money(sum);
}

}  // namespace

Json merge(MergeInputs in) {
  // The status-line source always delivers an object; anything else starts an empty document.
  if (!in.status.is_object()) in.status = Json::object();

  // The tables must exist before any agent is merged, and Backends refers to them for the rest of
  // the call.
  Tables t = build_tables(report_or_null(in.quota), in.tasks, in.tokens);
  const Backends backends{t, member(in.backend_policy, "agent_backends")};

  // Only an array of agents is touched, and within it only object elements; anything else is left
  // as the base had it.
  if (auto it = in.status.find("agents"); it != in.status.end() && it->is_array()) {
    for (Json& agent : *it)
      if (agent.is_object()) merge_agent(agent, t, backends, in.tasks, in.log_activity, in.backend_policy);
  }

  Json tokens_30m = cost::provider_windows(in.tokens, member(in.tokens, "by_provider_30m"));
  Json tokens_8h = cost::provider_windows(in.tokens, member(in.tokens, "by_provider_8h"));
  Json routing = routing_block(backends, in.tokens, tokens_8h);
  // A missing store age is shown as 0.
  const std::int64_t quota_age = in.quota_age_sec.value_or(0);
  Json providers = providers_block(in.quota, in.codex_live, in.kimi_bal, quota_age);
  Json tasks_summary = tasks_block(in.tasks);

  // Only a queue that is an object gets blocked_total; a queue of another type is left alone.
  if (auto it = in.status.find("queue"); it != in.status.end() && it->is_object()) {
    // Every blocked task counts, not only the five the list carries.
    const auto all_blocked = get_i64(in.tasks, TASKS_BLOCKED_TOTAL);
    (*it)["blocked_total"] = all_blocked ? Json(*all_blocked) : tasks_summary["blocked_n"];
  }

  // The costs are read before tokens_30m and tokens_8h are moved into extended. cost_block copies
  // both windows first (at by_provider_30m and by_provider_8h), so reordering these steps would
  // leave nulls behind.
  const double cost_30m = window_cost_sum(tokens_30m);
  const double cost_8h = window_cost_sum(tokens_8h);
  const model::CostHealth health = cost::aggregate_health(tokens_8h);

  Json cost_block = Json::object();
  cost_block["cost_30m_usd"] = cost_30m;
  cost_block["cost_8h_usd"] = cost_8h;
  cost_block["by_provider_30m"] = tokens_30m;
  cost_block["by_provider_8h"] = tokens_8h;
  cost_block["aggregate_health"] = model::to_text(health);
  cost_block["suspect_tasks"] = Json::array();

  Json extended = Json::object();
  extended["tasks"] = std::move(tasks_summary);
  extended["providers"] = std::move(providers);
  extended["tokens_30m"] = std::move(tokens_30m);
  extended["tokens_8h"] = std::move(tokens_8h);
  extended["cost_30m_usd"] = cost_30m;
  extended["cost_8h_usd"] = cost_8h;
  extended["routing"] = std::move(routing);
  extended["bus"] = std::move(in.bus);
  extended["sprint"] = std::move(in.sprint);
  extended["git"] = std::move(in.git);
  extended["unknown_assignees"] = std::move(t.unknown_assignees);
  extended["refresh_policy"] = refresh_policy();

  // Governance is attached only when its report did not fail; any other value, null included, is
  // moved in as-is.
  if (!bridge_failed(in.governance)) in.status["governance"] = std::move(*in.governance);
  in.status["extended"] = std::move(extended);
  in.status["cost"] = std::move(cost_block);
  // An uptime_fmt that the base already carries is kept; otherwise it is formatted from
  // uptime_sec, or from 0 when that is missing.
  if (!in.status.contains("uptime_fmt"))
    in.status["uptime_fmt"] = roster::format_uptime(get_i64(in.status, "uptime_sec").value_or(0));
  return std::move(in.status);
}

}  // namespace quarnel_core::merge

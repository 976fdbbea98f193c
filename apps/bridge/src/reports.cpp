/*
 * Builds the JSON reports the bridge prints. quota_balance reads the project's backend policy and
 * groups the roster's roles by the provider of each role's backend. governance_metrics counts task
 * records by status. verify_mainline_tier gathers the tasks of one main line, adds evidence from
 * their events, and grades the line by its weakest task. The task reports take a TaskSource
 * callback, which passes each record as a JsonView with its file name; the overloads that take a
 * state root feed it workspace::for_each_task.
 */
#include "bridge/src/reports.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/src/task_rules.hpp"
#include "bridge/src/workspace.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/roster.hpp"

namespace quarnel_bridge::reports {

namespace fs = std::filesystem;
namespace roster = quarnel_core::roster;
using quarnel_base::Err;
using task_rules::Status;

namespace {

// Works like first_text, but for whole numbers: a path that holds a string or a fraction is
// skipped, and the next path is tried.
std::optional<std::int64_t> first_int(const JsonView& obj,
                                      std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (auto path : paths) {
    JsonView v = obj;
    for (auto key : path) v = v.member(key);
    if (auto i = v.whole_number()) return i;
  }
  return std::nullopt;
}

bool is_closed(const std::string& s) {
  // Besides whatever normalize maps to Done, these three spellings are compared exactly as
  // written.
  return task_rules::normalize(s) == Status::Done || s == "cancelled" || s == "canceled" || s == "superseded";
}

}  // namespace

Result<Json> quota_balance(const fs::path& project_dir) {
  auto policy = workspace::read_policy(project_dir);
  if (!policy) return Err{policy.error()};
  const JsonView policy_view(*policy);
  // A default_backend that is missing or blank comes out as null in the report.
  const std::optional<std::string> fallback = text_at(policy_view, {"default_backend"});
  const Json* agents = quarnel_base::find(*policy, "agents");

  Json backends = Json::object();
  std::map<std::string, std::pair<Json, std::set<std::string>>> by_provider;  // roles, models
  // Each known provider starts with an empty role list, so it appears in providers even when no
  // role uses it.
  for (const auto& p : roster::PROVIDERS) by_provider[std::string(p.name)].first = Json::array();
  for (const auto& role : roster::ROSTER) {
    const Json* agent = agents ? quarnel_base::find(*agents, role.id) : nullptr;
    // A role with neither its own backend nor a default is left out of both agent_backends and
    // providers.
    std::optional<std::string> backend = agent ? text_at(JsonView(*agent), {"backend"}) : std::nullopt;
    if (!backend) backend = fallback;
    if (!backend) continue;
    backends[std::string(role.id)] = *backend;
    // backend_provider may name a provider with no entry yet; the is_null check gives that new
    // entry an array before the push.
    auto& [roles, models] = by_provider[std::string(roster::backend_provider(*backend))];
    if (roles.is_null()) roles = Json::array();
    roles.push_back(role.id);
    // Model precedence: the agent's models entry for its backend, then the agent's model, then the
    // policy's default_models entry for the backend.
    std::optional<std::string> model = agent ? text_at(JsonView(*agent), {"models", *backend}) : std::nullopt;
    if (!model && agent) model = text_at(JsonView(*agent), {"model"});
    if (!model) model = text_at(policy_view, {"default_models", *backend});
    if (model) models.insert(*model);
  }

  Json providers = Json::object();
  auto add = [&](std::string_view name) {
    auto it = by_provider.find(std::string(name));
    if (it == by_provider.end()) return;
    Json p = Json::object();
    p["roles"] = it->second.first;
    // The set makes the model list sorted, with no duplicates.
    p["models"] = Json(it->second.second);
    providers[std::string(name)] = std::move(p);
  };
  for (const auto& p : roster::PROVIDERS) add(p.name);
  // Only known providers and the unknown one are output, and the unknown one only when some role
  // mapped to it.
  add(roster::UNKNOWN_PROVIDER);

  Json out = Json::object();
  out["project_dir"] = quarnel_base::path_display(project_dir);
  out["default_backend"] = fallback ? Json(*fallback) : Json();
  out["agent_backends"] = std::move(backends);
  out["providers"] = std::move(providers);
  return out;
}

Json governance_metrics(const fs::path& state_root, bool include_closed) {
  return governance_metrics(
      [&](const workspace::TaskVisitor& visit) { return workspace::for_each_task(state_root, visit); },
      include_closed);
}

Json governance_metrics(const workspace::TaskSource& tasks, bool include_closed) {
  std::map<std::string, std::int64_t> by_status;
  std::int64_t open = 0, closed = 0;
  const std::int64_t unreadable = tasks([&](std::string_view, const JsonView& t) {
    const std::string s = task_rules::status_text(t);
    const bool is = is_closed(s);
    // A closed task is skipped entirely when closed tasks are not included, so closed_total stays
    // 0.
    if (is && !include_closed) return;
    // A record with no status is counted under "(none)".
    ++by_status[s.empty() ? "(none)" : s];
    (is ? closed : open) += 1;
  });
  Json out = Json::object();
  out["tasks_total"] = open + closed;
  out["open_total"] = open;
  out["closed_total"] = closed;
  out["by_status"] = Json(by_status);
  // The count of records the source could not read comes from the source's return value, not from
  // this callback.
  out["unreadable_records"] = unreadable;
  return out;
}

namespace {

constexpr std::size_t MAX_CONDITIONS = 25;

struct Evidence {
  std::string id;
  Status status = Status::Open;
  std::optional<std::int64_t> exit_code;
  std::int64_t events = 0;
  std::int64_t gate_failures = 0;
  bool dual_pass = false;
  bool any_pass = false;
  bool final_pass = false;
  std::set<std::string> reviewers;  // reviewer-like authors of passing verdicts

  // Tier 3 needs a dual verdict or two distinct reviewer authors; tier 2 needs any passing
  // verdict; tier 1 needs some trace of a run, meaning a status other than open, an exit code, or
  // an event.
  int tier() const {
    if (dual_pass || reviewers.size() >= 2) return 3;
    if (any_pass) return 2;
    if (status != Status::Open || exit_code || events > 0) return 1;
    return 0;
  }
};

// The value of "key": "..." in a raw line, for choosing lines before parsing them.
std::optional<std::string_view> raw_text_value(std::string_view line, std::string_view quoted_key) {
  const auto at = line.find(quoted_key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + quoted_key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == ':' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  const auto end = line.find('"', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(i + 1, end - i - 1);
}

}  // namespace

Result<Json> verify_mainline_tier(const fs::path& state_root, const std::string& main_line_id) {
  return verify_mainline_tier(
      [&](const workspace::TaskVisitor& visit) { return workspace::for_each_task(state_root, visit); },
      state_root, main_line_id);
}

Result<Json> verify_mainline_tier(const workspace::TaskSource& tasks, const fs::path& state_root,
                                  const std::string& main_line_id) {
  // Only the line's tasks are kept, with their file names: the records come in any order, and
  // the report lists the tasks in the order of their file names.
  std::vector<std::pair<std::string, Evidence>> named;
  tasks([&](std::string_view file_name, const JsonView& t) {
    const auto ml =
        first_text(t, {{"main_line_id"}, {"mainLineId"}, {"mainline_id"}, {"gate_id"}, {"parentId"}});
    // An absent main line id never equals the id asked for.
    if (ml != main_line_id) return;
    Evidence e;
    e.id = first_text(t, {{"id"}, {"task_id"}}).value_or("unknown-task");
    e.status = task_rules::normalize(task_rules::status_text(t));
    e.exit_code = first_int(t, {{"exit_code"},
                                {"exitCode"},
                                {"result", "exit_code"},
                                {"session_result", "exit_code"},
                                {"sessionResult", "exitCode"}});
    named.emplace_back(std::string(file_name), std::move(e));
  });
  // Sorting by file name makes the report's order the same whatever order the source gave the
  // records in.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Evidence> line;
  line.reserve(named.size());
  // A repeated id is the first of its records.
  std::unordered_map<std::string, std::size_t> index;
  for (auto& [name, e] : named) {
    // emplace keeps the first index for a repeated id; later records with that id are still
    // graded, but no event ever reaches them.
    index.emplace(e.id, line.size());
    line.push_back(std::move(e));
  }
  named.clear();  // the names ordered the tasks; the events need only the ids
  if (line.empty()) return Err{"unknown main line: " + main_line_id + " (no task record names it)"};

  // Picks out event lines before they are parsed: a line is kept when its first task_id value, or
  // failing that its taskId value, is one of this line's ids.
  auto task_of_line = [&](std::string_view raw) -> bool {
    for (std::string_view key : {std::string_view("\"task_id\""), std::string_view("\"taskId\"")}) {
      if (auto v = raw_text_value(raw, key)) return index.count(std::string(*v)) > 0;
    }
    return false;
  };
  workspace::scan_events(state_root, task_of_line, [&](const Json& doc) {
    const JsonView ev(doc);
    // The id is checked again on the parsed event, because the raw test may have matched a key
    // inside a nested object.
    const auto id = first_text(ev, {{"task_id"}, {"taskId"}});
    auto it = id ? index.find(*id) : index.end();
    if (it == index.end()) return;
    Evidence& e = line[it->second];
    ++e.events;
    const std::string* kind = quarnel_base::get_str(doc, "kind");
    if (kind && *kind == "gate_failed") ++e.gate_failures;
    const auto verdict = task_rules::verdict_of(ev);
    // A verdict that does not pass still counted as an event above, but gives no review evidence.
    if (!verdict || !verdict->passes()) return;
    e.any_pass = true;
    if (verdict->kind == "task_finalized_review") e.final_pass = true;
    if (verdict->review_mode == "dual") e.dual_pass = true;
    // Only reviewer authors count, and the set keeps them distinct; two of them are worth tier 3
    // without a dual verdict.
    if (verdict->by && task_rules::is_reviewer_author(*verdict->by)) e.reviewers.insert(*verdict->by);
  });

  // lowest starts above every evidence tier, and line is not empty here, so weakest always ends up
  // set.
  int lowest = 5;
  const Evidence* weakest = nullptr;
  std::array<std::int64_t, 6> by_tier{};
  for (const auto& e : line) {
    const int t = e.tier();
    ++by_tier[static_cast<std::size_t>(t)];
    if (t < lowest) {
      lowest = t;
      weakest = &e;
    }
  }
  auto gate_ok = [](const Evidence& e) {
    // An absent exit code does not equal 0, so a task without one fails the gate.
    return e.status == Status::Done && e.exit_code == 0 && e.gate_failures == 0;
  };
  // Evidence alone reaches tier 3 at most; tiers 4 and 5 need every task on the line to pass the
  // gate and, for 5, also the final review.
  int tier = std::min(lowest, 3);
  if (tier == 3 && std::all_of(line.begin(), line.end(), gate_ok)) {
    tier = 4;
    if (std::all_of(line.begin(), line.end(), [](const Evidence& e) { return e.final_pass; })) tier = 5;
  }

  std::vector<std::string> missing;
  auto need = [&](const Evidence& e, const std::string& what) { missing.push_back(e.id + ": " + what); };
  for (const auto& e : line) {
    // Each condition names what a task still lacks for the tier just above the line's; for example
    // at tier 0 every task with no trace of a run is listed.
    switch (tier) {
      case 0:
        if (e.tier() == 0) need(e, "runtime footprint");
        break;
      case 1:
        if (e.tier() < 2) need(e, "passing review verdict");
        break;
      case 2:
        if (e.tier() < 3)
          need(e, e.tier() == 2 ? "second independent reviewer" : "passing dual review verdict");
        break;
      case 3:
        if (e.status != Status::Done) need(e, "status done");
        // A task with no exit code is listed here too, since an absent value differs from 0.
        if (e.exit_code != 0) need(e, "exit_code == 0");
        if (e.gate_failures > 0)
          need(e, "no failed gate (" + std::to_string(e.gate_failures) + " gate_failed events)");
        break;
      case 4:
        if (!e.final_pass) need(e, "passing task_finalized_review verdict");
        break;
      default:
        break;
    }
  }
  // For example 30 conditions become the first 25 plus "and 5 more".
  if (missing.size() > MAX_CONDITIONS) {
    const std::size_t more = missing.size() - MAX_CONDITIONS;
    missing.resize(MAX_CONDITIONS);
    missing.push_back("and " + std::to_string(more) + " more");
  }

  const std::string n = std::to_string(line.size()) + (line.size() == 1 ? " task" : " tasks");
  std::string why;
  if (tier == 5) {
    why = n + " on " + main_line_id +
          ": every one dual-reviewed, done with exit_code 0, no failed gate, and finally reviewed";
  } else if (tier == 4) {
    why = n + " on " + main_line_id + ": every one dual-reviewed, done with exit_code 0 and no failed gate";
  } else if (tier == 3) {
    why = n + " on " + main_line_id + ": every one dual-reviewed, but not every one has passed the gate";
  } else {
    // Below tier 3 the line's tier is lowest, and weakest is the first task, in file-name order,
    // at that tier.
    why = n + " on " + main_line_id + ": the line holds the tier of its weakest task, " + weakest->id +
          " at " + TIERS[lowest];
  }

  Json tiers = Json::object();
  // Every tier appears in the counts, including those with zero tasks.
  for (std::size_t i = 0; i < by_tier.size(); ++i) tiers[TIERS[i]] = by_tier[i];
  Json out = Json::object();
  out["main_line_id"] = main_line_id;
  out["max_allowed_tier"] = TIERS[tier];
  out["allowed_tier_explanation"] = why;
  out["missing_conditions"] = missing;
  out["tasks"] = static_cast<std::int64_t>(line.size());
  out["tasks_by_tier"] = std::move(tiers);
  return out;
}

}  // namespace quarnel_bridge::reports

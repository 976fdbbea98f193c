#include "quarnel-core/sources/tasks.hpp"

#include <sys/stat.h>

#include <simdjson.h>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel-core/roster.hpp"
#include "quarnel-core/util/age_sort.hpp"
#include "quarnel-core/util/dir.hpp"
#include "quarnel-core/util/num.hpp"
#include "quarnel-core/util/text.hpp"
#include "quarnel-core/util/time.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::tasks {

namespace {

// Every key the scan reads, each once; a field is the first of its keys holding a
// non-empty string.
enum Slot : std::size_t {
  kStatus,
  kState,
  kTo,
  kAssignee,
  kClaimedBy,
  kReviewer,
  kTitle,
  kClaimedAt,
  kClaimedAtSnake,
  kUpdatedAt,
  kUpdatedAtSnake,
  kClosedAt,
  kId,
  kBlockedReason,
  kBlockedReasonSnake,
  kBlockedAt,
  kBlockedAtSnake,
  kSlotCount
};
constexpr std::array<std::string_view, kSlotCount> kSlotKeys{
    "status",         "state",      "to",        "assignee",   "claimedBy", "reviewer", "title",
    "claimedAt",      "claimed_at", "updatedAt", "updated_at", "closedAt",  "id",       "blockedReason",
    "blocked_reason", "blockedAt",  "blocked_at"};

int slot_of(std::string_view key) {
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (kSlotKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The values of one record; views into the parser's storage, valid until the next parse.
struct Slots {
  std::array<std::string_view, kSlotCount> v{};
  // A repeated key overrides the earlier one, as a JSON object keeps the last value.
  void set(std::string_view key, std::string_view value) {
    if (int s = slot_of(key); s >= 0) v[static_cast<std::size_t>(s)] = value;
  }
  std::string_view first(std::initializer_list<Slot> slots) const {
    for (Slot s : slots) {
      if (!v[s].empty()) return v[s];
    }
    return {};
  }
};

void slots_from(simdjson::dom::element doc, Slots& out) {
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
  for (auto field : obj) {
    std::string_view value;
    if (field.value.get_string().get(value) != simdjson::SUCCESS) value = {};
    out.set(field.key, value);
  }
}

void slots_from(const Json& doc, Slots& out) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    out.set(key,
            value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view{});
  }
}

// Errors simdjson reports for documents that may still be valid JSON (limits it keeps,
// numbers it will not hold); those get a second, slower opinion.
bool worth_second_opinion(simdjson::error_code e) {
  switch (e) {
    case simdjson::DEPTH_ERROR:
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return true;
    default:
      return false;
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class Group { None, Done, Open, Blocked };

Group group_of(std::string_view status) {
  static const std::unordered_map<std::string_view, Group> kGroupOf{
      {"done", Group::Done},
      {"closed", Group::Done},
      {"completed", Group::Done},
      {"open", Group::Open},
      {"active", Group::Open},
      {"queued", Group::Open},
      {"pending", Group::Open},
      {"claimed", Group::Open},
      {"assigned", Group::Open},
      {"dispatched", Group::Open},
      {"in_progress", Group::Open},
      {"in_review", Group::Open},
      {"pending_impl", Group::Open},
      {"blocked", Group::Blocked},
      {"plan_blocked", Group::Blocked},
      {"needs_revision", Group::Blocked},
  };
  auto it = kGroupOf.find(status);
  return it == kGroupOf.end() ? Group::None : it->second;
}

bool makes_current_task(std::string_view status) {
  return status == "active" || status == "claimed" || status == "in_progress";
}

Json age_or_null(std::int64_t now, std::optional<std::int64_t> at) {
  return at ? Json(util::sat_sub(now, *at)) : Json(nullptr);
}

bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

struct Scan {
  explicit Scan(std::int64_t at) : now(at) {}

  std::int64_t now;
  std::int64_t completed_30m = 0;
  std::int64_t completed_8h = 0;
  std::int64_t review_queue = 0;
  std::int64_t total = 0;
  // Raw assignee -> count, kept in first-met order.
  std::vector<std::pair<std::string, std::int64_t>> pending;
  std::unordered_map<std::string, std::size_t> pending_index;
  Json::array_t blocked;
  std::vector<std::string> blocked_agents;
  Json current = Json::object();
  std::vector<std::int64_t> durations;

  void add_pending(std::string_view assignee) {
    if (assignee.empty()) return;
    auto [it, inserted] = pending_index.try_emplace(std::string(assignee), pending.size());
    if (inserted) pending.emplace_back(it->first, 0);
    ++pending[it->second].second;
  }

  void record(const Slots& s) {
    ++total;
    const std::string status = lower_ascii(s.first({kStatus, kState}));
    const std::string_view assignee = s.first({kTo, kAssignee, kClaimedBy, kReviewer});
    const std::string_view claimed_text = s.first({kClaimedAt, kClaimedAtSnake});
    const std::string_view updated_text = s.first({kUpdatedAt, kUpdatedAtSnake, kClosedAt});

    switch (group_of(status)) {
      case Group::Done: {
        const auto updated = iso_to_ts(updated_text);
        if (!updated) return;
        const std::int64_t age = util::sat_sub(now, *updated);
        if (age <= 1799) {
          ++completed_30m;
          ++completed_8h;
        } else if (age <= 28799) {
          ++completed_8h;
        } else {
          return;
        }
        if (const auto claimed = iso_to_ts(claimed_text)) {
          const std::int64_t d = util::sat_sub(*updated, *claimed);
          if (d > 0) durations.push_back(d);
        }
        return;
      }
      case Group::Open: {
        add_pending(assignee);
        if (status == "in_review") ++review_queue;
        if (!makes_current_task(status)) return;
        const auto code = roster::map_short(assignee);
        if (!code) return;
        const std::string key(*code);
        if (current.contains(key)) return;
        Json entry = Json::object();
        entry["title"] = util::take_chars(s.v[kTitle], 80);
        entry["claimed_at"] = claimed_text;
        entry["age_sec"] = age_or_null(now, iso_to_ts(claimed_text));
        entry["task_id"] = s.v[kId];
        current[key] = std::move(entry);
        return;
      }
      case Group::Blocked: {
        add_pending(assignee);
        std::string_view blocked_text = s.first({kBlockedAt, kBlockedAtSnake});
        if (blocked_text.empty()) blocked_text = updated_text;
        Json entry = Json::object();
        entry["task_id"] = s.v[kId];
        entry["title"] = util::take_chars(s.v[kTitle], 80);
        entry["assignee"] = assignee;
        entry["reason"] = util::take_chars(s.first({kBlockedReason, kBlockedReasonSnake}), 140);
        entry["age_sec"] = age_or_null(now, iso_to_ts(blocked_text));
        entry["status"] = status;
        blocked.push_back(std::move(entry));
        if (const auto code = roster::map_short(assignee)) {
          if (std::find(blocked_agents.begin(), blocked_agents.end(), *code) == blocked_agents.end()) {
            blocked_agents.emplace_back(*code);
          }
        }
        return;
      }
      case Group::None:
        return;
    }
  }

  Json result() {
    Json out = Json::object();
    out["completed_30m"] = completed_30m;
    out["completed_8h"] = completed_8h;
    Json pending_obj = Json::object();
    // Keys are unique already; appending skips the per-insert search of an ordered object.
    auto& po = pending_obj.get_ref<Json::object_t&>();
    po.reserve(pending.size());
    for (auto& [k, n] : pending) po.emplace_back(std::move(k), Json(n));
    out["pending_by_agent"] = std::move(pending_obj);
    const auto blocked_total = static_cast<std::int64_t>(blocked.size());
    util::sort_by_age_sec_desc(blocked);
    if (blocked.size() > 5) blocked.resize(5);
    out["blocked_list"] = std::move(blocked);
    out["current_tasks"] = std::move(current);
    out["review_queue"] = review_queue;
    out["total"] = total;
    std::sort(durations.begin(), durations.end());
    const std::size_t n = durations.size();
    if (n == 0) {
      out["duration_p50_sec"] = nullptr;
      out["duration_p95_sec"] = nullptr;
    } else {
      out["duration_p50_sec"] = durations[std::min(n - 1, n / 2)];
      out["duration_p95_sec"] = durations[std::min(n - 1, n * 95 / 100)];
    }
    out["duration_sample_n"] = static_cast<std::int64_t>(n);
    out["blocked_total"] = blocked_total;
    out["blocked_agents"] = blocked_agents;
    return out;
  }
};

}  // namespace

std::optional<std::int64_t> iso_to_ts(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return util::rfc3339_to_unix(text);
}

std::string first_nonempty(const Json& task, std::string_view first, std::string_view second) {
  return util::first_string(task, {first, second}).value_or(std::string());
}

Json empty_result() {
  Json out = Json::object();
  out["completed_30m"] = 0;
  out["completed_8h"] = 0;
  out["pending_by_agent"] = Json::object();
  out["blocked_list"] = Json::array();
  out["current_tasks"] = Json::object();
  out["review_queue"] = 0;
  out["total"] = 0;
  out["duration_p50_sec"] = nullptr;
  out["duration_p95_sec"] = nullptr;
  out["duration_sample_n"] = 0;
  out["blocked_total"] = 0;
  out["blocked_agents"] = Json::array();
  return out;
}

Json scan_dir(const std::filesystem::path& tasks_dir, std::int64_t now) {
  struct stat st;
  if (::stat(tasks_dir.c_str(), &st) != 0) return empty_result();
  Scan scan(now);
  simdjson::dom::parser parser;
  util::ReadBuffer buf;
  const bool listed = util::for_each_child(tasks_dir, [&](const util::DirEntry& e) {
    if (e.type != util::EntryType::Regular || !has_json_extension(e.name)) return;
    if (!util::read_child_bytes(e.dir_fd, e.name, buf, simdjson::SIMDJSON_PADDING)) return;
    Slots slots;
    simdjson::dom::element doc;
    const auto err = parser.parse(buf.bytes.get(), buf.size, false).get(doc);
    if (err == simdjson::SUCCESS) {
      slots_from(doc, slots);
      scan.record(slots);
      return;
    }
    if (!worth_second_opinion(err)) return;
    const std::string_view text = buf.view();
    if (!util::is_valid_utf8(text)) return;
    const auto parsed = util::parse_json(text);
    if (!parsed) return;
    slots_from(*parsed, slots);
    scan.record(slots);
  });
  if (!listed) return empty_result();
  return scan.result();
}

Json scan(const std::filesystem::path& /*project_dir*/) {
  try {
    auto dir = quarnel_workspace_state::workspace_state_path("bus/tasks");
    if (!dir) return empty_result();
    return scan_dir(*dir, util::now_unix_secs());
  } catch (...) {
    return empty_result();
  }
}

}  // namespace quarnel_core::sources::tasks

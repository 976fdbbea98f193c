#include "quarnel-core/sources/tasks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <simdjson.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/folder_journal.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/num.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-base/warn.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/util/dir.hpp"
#include "quarnel-core/util/file_key.hpp"
#include "quarnel-core/util/json_file.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::tasks {

namespace {

// Every key the scan reads, each once; a field is the first of its keys holding a
// non-empty string.
enum Slot : std::size_t {
  STATUS,
  STATE,
  TO,
  ASSIGNEE,
  CLAIMED_BY,
  REVIEWER,
  TITLE,
  CLAIMED_AT,
  CLAIMED_AT_SNAKE,
  UPDATED_AT,
  UPDATED_AT_SNAKE,
  CLOSED_AT,
  ID,
  BLOCKED_REASON,
  BLOCKED_REASON_SNAKE,
  BLOCKED_AT,
  BLOCKED_AT_SNAKE,
  SLOT_COUNT
};
constexpr std::array<std::string_view, SLOT_COUNT> SLOT_KEYS{
    "status",         "state",      "to",        "assignee",   "claimedBy", "reviewer", "title",
    "claimedAt",      "claimed_at", "updatedAt", "updated_at", "closedAt",  "id",       "blockedReason",
    "blocked_reason", "blockedAt",  "blocked_at"};

int slot_of(std::string_view key) {
  for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
    if (SLOT_KEYS[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The values of one record; views into the parser's storage, valid until the next parse.
struct Slots {
  std::array<std::string_view, SLOT_COUNT> v{};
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

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class Group { None, Done, Open, Blocked };

Group group_of(std::string_view status) {
  static const std::unordered_map<std::string_view, Group> GROUP_OF{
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
  auto it = GROUP_OF.find(status);
  return it == GROUP_OF.end() ? Group::None : it->second;
}

bool makes_current_task(std::string_view status) {
  return status == "active" || status == "claimed" || status == "in_progress";
}

Json age_or_null(std::int64_t now, std::optional<std::int64_t> at) {
  return at ? Json(quarnel_base::sat_sub(now, *at)) : Json(nullptr);
}

bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// What a scan needs of one record file, taken when the file is read; nothing here depends on
// the clock, so a record stays right for as long as its file is unchanged. Each group keeps
// only the fields it reads.
struct Record {
  bool counted = false;  // the file parsed as JSON
  Group group = Group::None;
  bool in_review = false;
  bool makes_current = false;
  std::string status;  // lower-cased, for the blocked entry
  std::string assignee;
  std::optional<std::string_view> code;  // the assignee's short code
  std::string id;
  std::string title;   // cut to 80 characters
  std::string reason;  // cut to 140 characters
  std::string claimed_text;
  std::optional<std::int64_t> claimed, updated, blocked;
};

Record record_from(const Slots& s) {
  Record r;
  r.counted = true;
  const std::string status = lower_ascii(s.first({STATUS, STATE}));
  r.group = group_of(status);
  const std::string_view assignee = s.first({TO, ASSIGNEE, CLAIMED_BY, REVIEWER});
  const std::string_view claimed_text = s.first({CLAIMED_AT, CLAIMED_AT_SNAKE});
  const std::string_view updated_text = s.first({UPDATED_AT, UPDATED_AT_SNAKE, CLOSED_AT});
  switch (r.group) {
    case Group::Done:
      r.updated = iso_to_ts(updated_text);
      if (r.updated) r.claimed = iso_to_ts(claimed_text);
      break;
    case Group::Open:
      r.assignee = assignee;
      r.in_review = status == "in_review";
      r.makes_current = makes_current_task(status);
      if (r.makes_current) r.code = roster::map_short(assignee);
      if (r.code) {
        r.title = quarnel_base::take_chars(s.v[TITLE], 80);
        r.claimed_text = claimed_text;
        r.claimed = iso_to_ts(claimed_text);
        r.id = s.v[ID];
      }
      break;
    case Group::Blocked: {
      r.status = status;
      r.assignee = assignee;
      r.code = roster::map_short(assignee);
      r.id = s.v[ID];
      r.title = quarnel_base::take_chars(s.v[TITLE], 80);
      r.reason = quarnel_base::take_chars(s.first({BLOCKED_REASON, BLOCKED_REASON_SNAKE}), 140);
      const std::string_view blocked_text = s.first({BLOCKED_AT, BLOCKED_AT_SNAKE});
      r.blocked = iso_to_ts(blocked_text.empty() ? updated_text : blocked_text);
      break;
    }
    case Group::None:
      break;
  }
  return r;
}

// Reads and parses record files; one per scan, so its buffer and parser serve every file.
class RecordReader {
 public:
  // nullopt when the file cannot be read or is larger than MAX_RECORD_BYTES; a record that
  // does not count when it is not JSON.
  std::optional<Record> read(int dir_fd, std::string_view name, struct stat* st = nullptr) {
    const auto doc = files_.read(dir_fd, name, st);
    if (!doc) return std::nullopt;
    Slots slots;
    if (doc->fast) {
      slots_from(*doc->fast, slots);
    } else if (doc->ordered) {
      slots_from(*doc->ordered, slots);
    } else {
      return Record{};
    }
    return record_from(slots);
  }

 private:
  util::JsonFileReader files_{MAX_RECORD_BYTES};
};

// Which completion windows a done record of this age counts in.
enum class Window { None, Both, EightHours };

Window window_of(std::int64_t age) {
  if (age <= 1799) return Window::Both;
  if (age <= 28799) return Window::EightHours;
  return Window::None;
}

// The time from claim to close a done record gives, or 0 when it gives none.
std::int64_t duration_of(const Record& r) {
  if (!r.updated || !r.claimed) return 0;
  return std::max<std::int64_t>(0, quarnel_base::sat_sub(*r.updated, *r.claimed));
}

// Everything the result holds, gathered; result_of builds it in the result's order.
struct Tally {
  std::int64_t completed_30m = 0, completed_8h = 0, review_queue = 0, total = 0, blocked_total = 0;
  // Raw assignee -> count, in first-met order.
  std::vector<std::pair<std::string_view, std::int64_t>> pending;
  // The five longest blocked, in the order shown, with their ages.
  std::vector<std::pair<const Record*, std::optional<std::int64_t>>> longest_blocked;
  // Short code -> its first current task, in first-met order.
  std::vector<std::pair<std::string_view, const Record*>> current;
  std::vector<std::string_view> blocked_agents;
  std::vector<std::int64_t> durations;

  void count_done(std::int64_t updated, std::int64_t duration, std::int64_t now) {
    switch (window_of(quarnel_base::sat_sub(now, updated))) {
      case Window::Both:
        ++completed_30m;
        [[fallthrough]];
      case Window::EightHours:
        ++completed_8h;
        if (duration > 0) durations.push_back(duration);
        break;
      case Window::None:
        break;
    }
  }
};

// Blocked records with their places in listing order.
using PlacedBlocked = std::vector<std::pair<const Record*, std::size_t>>;

// Orders blocked records as the age sort does (a missing age counts as 0, ties keep listing
// order) and keeps the first five, with their ages.
void keep_longest_blocked(PlacedBlocked& blocked, std::int64_t now, Tally& t) {
  const auto key = [&](const PlacedBlocked::value_type& e) {
    return e.first->blocked ? quarnel_base::sat_sub(now, *e.first->blocked) : std::int64_t{0};
  };
  const std::size_t shown = std::min<std::size_t>(5, blocked.size());
  std::partial_sort(blocked.begin(), blocked.begin() + static_cast<std::ptrdiff_t>(shown), blocked.end(),
                    [&](const auto& a, const auto& b) {
                      const std::int64_t ka = key(a), kb = key(b);
                      return ka != kb ? ka > kb : a.second < b.second;
                    });
  for (std::size_t i = 0; i < shown; ++i) {
    const Record* r = blocked[i].first;
    t.longest_blocked.emplace_back(
        r, r->blocked ? std::optional(quarnel_base::sat_sub(now, *r->blocked)) : std::nullopt);
  }
}

Json result_of(Tally& t, std::int64_t now) {
  Json out = Json::object();
  out["completed_30m"] = t.completed_30m;
  out["completed_8h"] = t.completed_8h;
  Json pending_obj = Json::object();
  // Keys are unique already; appending skips the per-insert search of an ordered object.
  auto& po = pending_obj.get_ref<Json::object_t&>();
  po.reserve(t.pending.size());
  for (const auto& [k, n] : t.pending) po.emplace_back(std::string(k), Json(n));
  out["pending_by_agent"] = std::move(pending_obj);
  Json list = Json::array();
  for (const auto& [r, age] : t.longest_blocked) {
    Json entry = Json::object();
    entry["task_id"] = r->id;
    entry["title"] = r->title;
    entry["assignee"] = r->assignee;
    entry["reason"] = r->reason;
    entry["age_sec"] = age ? Json(*age) : Json(nullptr);
    entry["status"] = r->status;
    list.push_back(std::move(entry));
  }
  out["blocked_list"] = std::move(list);
  Json current = Json::object();
  for (const auto& [code, r] : t.current) {
    Json entry = Json::object();
    entry["title"] = r->title;
    entry["claimed_at"] = r->claimed_text;
    entry["age_sec"] = age_or_null(now, r->claimed);
    entry["task_id"] = r->id;
    current[std::string(code)] = std::move(entry);
  }
  out["current_tasks"] = std::move(current);
  out["review_queue"] = t.review_queue;
  out["total"] = t.total;
  std::sort(t.durations.begin(), t.durations.end());
  const std::size_t n = t.durations.size();
  if (n == 0) {
    out["duration_p50_sec"] = nullptr;
    out["duration_p95_sec"] = nullptr;
  } else {
    out["duration_p50_sec"] = t.durations[std::min(n - 1, n / 2)];
    out["duration_p95_sec"] = t.durations[std::min(n - 1, n * 95 / 100)];
  }
  out["duration_sample_n"] = static_cast<std::int64_t>(n);
  out["blocked_total"] = t.blocked_total;
  Json agents = Json::array();
  for (auto code : t.blocked_agents) agents.push_back(std::string(code));
  out["blocked_agents"] = std::move(agents);
  return out;
}

// Adds one to a name's count in a first-met list; `index` finds a name's place in it.
void add_first_met(std::vector<std::pair<std::string_view, std::int64_t>>& list,
                   std::unordered_map<std::string_view, std::size_t>& index, std::string_view name,
                   std::int64_t n) {
  auto [it, inserted] = index.try_emplace(name, list.size());
  if (inserted) list.emplace_back(name, 0);
  list[it->second].second += n;
}

template <class List, class Item>
bool holds(const List& list, const Item& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The condensed result over the records in listing order, at `now`: every record looked at.
Json summarise(const std::vector<const Record*>& records, std::int64_t now) {
  Tally t;
  std::unordered_map<std::string_view, std::size_t> pending_index;
  PlacedBlocked blocked;
  std::unordered_set<std::string_view> current_codes;

  for (const Record* r : records) {
    if (!r->counted) continue;
    ++t.total;
    switch (r->group) {
      case Group::Done:
        if (r->updated) t.count_done(*r->updated, duration_of(*r), now);
        break;
      case Group::Open:
        if (!r->assignee.empty()) add_first_met(t.pending, pending_index, r->assignee, 1);
        if (r->in_review) ++t.review_queue;
        if (r->makes_current && r->code && current_codes.insert(*r->code).second)
          t.current.emplace_back(*r->code, r);
        break;
      case Group::Blocked:
        if (!r->assignee.empty()) add_first_met(t.pending, pending_index, r->assignee, 1);
        blocked.emplace_back(r, blocked.size());
        if (r->code && !holds(t.blocked_agents, *r->code)) t.blocked_agents.push_back(*r->code);
        break;
      case Group::None:
        break;
    }
  }
  t.blocked_total = static_cast<std::int64_t>(blocked.size());
  keep_longest_blocked(blocked, now, t);
  return result_of(t, now);
}

// What a run of consecutive files of the kept list gives the result, but for what follows the
// clock; built when one of its files changes, so a push after one agent's write gathers one
// run afresh and adds up the others as they stand. Views point into the run's records, which
// the kept list holds for as long as the run stands.
struct Part {
  std::size_t files = 0;  // entries of the kept list it covers, records or not
  std::int64_t total = 0, review_queue = 0;
  std::vector<std::pair<std::string_view, std::int64_t>> pending;
  std::vector<std::pair<std::string_view, const Record*>> current;  // the first per code
  std::vector<std::string_view> blocked_agents;
  // Every blocked record with its place in the run, in listing order; of them (by index) the
  // ones that can be among the five longest blocked at any clock: the five blocked earliest
  // (the first placed among equal times) and the first five without a time.
  PlacedBlocked blocked;
  std::vector<std::size_t> longest;
  std::int64_t earliest_blocked = 0, latest_blocked = 0;  // over those with a time
  // Done records with an updated time: that time and the duration (0: none).
  std::vector<std::pair<std::int64_t, std::int64_t>> done;
};

// Files per part: a push after one write gathers this many records again.
constexpr std::size_t FILES_PER_PART = 512;

template <class It>
Part gather_part(It begin, It end) {
  Part p;
  p.files = static_cast<std::size_t>(end - begin);
  std::unordered_map<std::string_view, std::size_t> pending_index;
  std::vector<std::size_t> timed, untimed;
  for (It k = begin; k != end; ++k) {
    const Record* r = k->record.get();
    if (r == nullptr || !r->counted) continue;
    ++p.total;
    switch (r->group) {
      case Group::Done:
        if (r->updated) p.done.emplace_back(*r->updated, duration_of(*r));
        break;
      case Group::Open:
        if (!r->assignee.empty()) add_first_met(p.pending, pending_index, r->assignee, 1);
        if (r->in_review) ++p.review_queue;
        if (r->makes_current && r->code &&
            std::none_of(p.current.begin(), p.current.end(),
                         [&](const auto& c) { return c.first == *r->code; }))
          p.current.emplace_back(*r->code, r);
        break;
      case Group::Blocked:
        if (!r->assignee.empty()) add_first_met(p.pending, pending_index, r->assignee, 1);
        (r->blocked ? timed : untimed).push_back(p.blocked.size());
        p.blocked.emplace_back(r, static_cast<std::size_t>(k - begin));
        if (r->code && !holds(p.blocked_agents, *r->code)) p.blocked_agents.push_back(*r->code);
        break;
      case Group::None:
        break;
    }
  }
  const auto at = [&](std::size_t i) { return *p.blocked[i].first->blocked; };
  if (!timed.empty()) {
    const auto [lo, hi] = std::minmax_element(timed.begin(), timed.end(),
                                              [&](std::size_t a, std::size_t b) { return at(a) < at(b); });
    p.earliest_blocked = at(*lo);
    p.latest_blocked = at(*hi);
  }
  const std::size_t shown = std::min<std::size_t>(5, timed.size());
  std::partial_sort(timed.begin(), timed.begin() + static_cast<std::ptrdiff_t>(shown), timed.end(),
                    [&](std::size_t a, std::size_t b) { return at(a) != at(b) ? at(a) < at(b) : a < b; });
  p.longest.assign(timed.begin(), timed.begin() + static_cast<std::ptrdiff_t>(shown));
  p.longest.insert(p.longest.end(), untimed.begin(),
                   untimed.begin() + std::min<std::ptrdiff_t>(5, std::ssize(untimed)));
  return p;
}

// The result over the parts in order, at `now`; the same as summarise over their records.
Json summarise_parts(const std::vector<Part>& parts, std::int64_t now) {
  Tally t;
  std::unordered_map<std::string_view, std::size_t> pending_index;
  // The blocked records that may be among the five longest.
  PlacedBlocked blocked;
  // Past the range of the clock's differences, ages stop telling earlier blocked times apart,
  // so the five longest need not lie among each part's own five: every one is weighed then.
  const bool ages_saturate = std::any_of(parts.begin(), parts.end(), [&](const Part& p) {
    std::int64_t d;
    return !p.blocked.empty() && (__builtin_sub_overflow(now, p.earliest_blocked, &d) ||
                                  __builtin_sub_overflow(now, p.latest_blocked, &d));
  });
  std::size_t base = 0;
  for (const Part& p : parts) {
    t.total += p.total;
    t.review_queue += p.review_queue;
    t.blocked_total += static_cast<std::int64_t>(p.blocked.size());
    for (const auto& [name, n] : p.pending) add_first_met(t.pending, pending_index, name, n);
    for (const auto& c : p.current) {
      if (std::none_of(t.current.begin(), t.current.end(), [&](const auto& m) { return m.first == c.first; }))
        t.current.push_back(c);
    }
    for (auto code : p.blocked_agents) {
      if (!holds(t.blocked_agents, code)) t.blocked_agents.push_back(code);
    }
    if (ages_saturate) {
      for (const auto& [r, place] : p.blocked) blocked.emplace_back(r, base + place);
    } else {
      for (std::size_t i : p.longest) blocked.emplace_back(p.blocked[i].first, base + p.blocked[i].second);
    }
    for (const auto& [updated, duration] : p.done) t.count_done(updated, duration, now);
    base += p.files;
  }
  keep_longest_blocked(blocked, now, t);
  return result_of(t, now);
}

using util::FileKey;

// One file of the folder as the last scan met it.
struct Known {
  std::string name;
  FileKey key;
  std::shared_ptr<const Record> record;  // null: it could not be read, so it is tried at every scan
  bool trusted = false;
  // The folder's journal answers for it: it was read while the journal ran, and it has one
  // link only, so every write to it goes through the folder and shows there.
  bool vouched = false;
};
// Every file of one scan, in its listing order; records are shared between lists, never copied.
using KnownList = std::vector<Known>;

// What the scans keep, process-wide: the files of the last one (those present then, no
// others) and the journal of the folder it read. One scan runs at a time, since the journal's
// changes are taken once and must reach the list that is kept.
struct Memo {
  std::mutex mu;
  KnownList last;
  quarnel_platform::FolderJournal journal;
  std::chrono::steady_clock::time_point last_full_look{};
  bool full_look_asked = false;
  ScanWork work;
  // The last list in runs of consecutive files, each with what it gives the result.
  std::vector<Part> parts;
};

Memo& memo() {
  static Memo m;
  return m;
}

// Finds a file in the last list. A folder lists its files in the same order from one scan to
// the next, so a cursor that moves along the list finds nearly every file at once and reads
// the list in order; a file out of place is looked up by identity.
class KnownFinder {
 public:
  // `from`: where in the last list the first file asked for is expected to lie.
  KnownFinder(const KnownList& known, std::size_t from = 0)
      : known_(known), cursor_(from > WINDOW / 2 ? from - WINDOW / 2 : 0) {}

  // The record to reuse for a file with this key, or nullptr when it must be read.
  std::shared_ptr<const Record> find(const FileKey& key) {
    const Known* k = locate(key);
    if (k == nullptr || !k->record || !k->trusted || !(k->key == key)) return nullptr;
    return k->record;
  }

 private:
  static constexpr std::size_t WINDOW = 8;  // files removed or replaced in a row

  const Known* locate(const FileKey& key) {
    for (std::size_t j = cursor_; j < known_.size() && j < cursor_ + WINDOW; ++j) {
      if (known_[j].key.same_file(key)) {
        cursor_ = j + 1;
        return &known_[j];
      }
    }
    if (!indexed_) {
      for (std::size_t j = 0; j < known_.size(); ++j) by_inode_.emplace(known_[j].key.ino, j);
      indexed_ = true;
    }
    const auto [first, last] = by_inode_.equal_range(key.ino);
    for (auto it = first; it != last; ++it) {
      if (known_[it->second].key.same_file(key)) return &known_[it->second];
    }
    return nullptr;
  }

  const KnownList& known_;
  std::size_t cursor_;
  bool indexed_ = false;
  std::unordered_multimap<ino_t, std::size_t> by_inode_;
};

// Builds the entries of one scan, reading a file only when nothing kept can stand for it.
class Looker {
 public:
  Looker(int dir_fd, ScanWork& work) : dir_fd_(dir_fd), work_(work) {}

  // Reads the file afresh.
  Known read(std::string_view name) {
    ++work_.read;
    const std::int64_t read_at = util::coarse_now_ns();
    struct stat st;
    auto record = reader_.read(dir_fd_, name, &st);
    if (!record) return Known{std::string(name), {}, nullptr, false, false};
    return Known{std::string(name), util::file_key_of(st), std::make_shared<const Record>(std::move(*record)),
                 util::changed_before(st, read_at), st.st_nlink == 1};
  }

  // Reads the file afresh when it is a regular file, as the listing would have it; nullopt when
  // it is gone or another kind of file (what was renamed onto a record may be either).
  std::optional<Known> read_regular(const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    return read(name);
  }

  // Looks the file up and reuses what `find` gives for its key; reads it otherwise. nullopt
  // when it is gone or no longer a regular file.
  template <class Find>
  std::optional<Known> look(std::string_view name, Find&& find) {
    ++work_.looked_up;
    struct stat st;
    // The listing's names end in a NUL of their own.
    if (::fstatat(dir_fd_, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    const FileKey key = util::file_key_of(st);
    if (std::shared_ptr<const Record> known = find(key))
      return Known{std::string(name), key, std::move(known), true, st.st_nlink == 1};
    return read(name);
  }

 private:
  int dir_fd_;
  ScanWork& work_;
  RecordReader reader_;
};

bool listed_record(const util::DirEntry& e) {
  return e.type == util::EntryType::Regular && has_json_extension(e.name);
}

// Runs take(begin, end) over contiguous slices of [0, n) on up to four threads when there are
// many files (a few hundred cost less than starting a thread); a slice whose thread cannot be
// started runs on the calling one. A failure in a slice is rethrown once every thread ended.
template <class Take>
void in_slices(std::size_t n, Take&& take) {
  constexpr std::size_t FILES_PER_THREAD = 512;
  constexpr std::size_t MOST_THREADS = 4;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::clamp<std::size_t>(n / FILES_PER_THREAD, 1, std::min(MOST_THREADS, cores));
  const std::size_t per = (n + workers - 1) / workers;
  std::vector<std::exception_ptr> failed(workers);
  const auto run = [&](std::size_t w) {
    try {
      take(std::min(n, w * per), std::min(n, (w + 1) * per));
    } catch (...) {
      failed[w] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::vector<std::size_t> here{0};
  here.reserve(workers);
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(run, w);
    } catch (const std::system_error&) {
      here.push_back(w);
    }
  }
  for (std::size_t w : here) run(w);
  for (auto& t : threads) t.join();
  for (const auto& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

// Every file looked at: the names first, then the files on a few threads. The first scan
// reads each at once; a later one reuses what it kept for a file whose key is unchanged,
// except those the journal named since the last scan: a change it recorded is never thrown
// away, whatever the key says.
bool look_at_all(int dir_fd, const KnownList& last, const std::unordered_set<std::string>& named,
                 KnownList& met, ScanWork& work) {
  // The names go straight into the entries the threads then fill in, so a large folder is
  // held once more, not twice, while the last list is still kept.
  met.reserve(last.size());
  const auto listed = util::for_each_child(dir_fd, [&](const util::DirEntry& e) {
    if (listed_record(e)) met.push_back(Known{std::string(e.name), {}, nullptr, false, false});
  });
  if (!listed) return false;
  std::vector<char> gone(met.size(), 0);
  std::mutex work_mu;
  in_slices(met.size(), [&](std::size_t begin, std::size_t end) {
    ScanWork mine;
    Looker looker(dir_fd, mine);
    KnownFinder finder(last, begin);
    for (std::size_t i = begin; i < end; ++i) {
      const std::string& name = met[i].name;
      std::optional<Known> k = last.empty() || named.count(name) > 0
                                   ? std::optional<Known>(looker.read(name))
                                   : looker.look(name, [&](const FileKey& key) { return finder.find(key); });
      if (k) {
        met[i] = std::move(*k);
      } else {
        gone[i] = 1;
      }
    }
    std::lock_guard lock(work_mu);
    work.looked_up += mine.looked_up;
    work.read += mine.read;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < met.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) met[kept] = std::move(met[i]);
    ++kept;
  }
  met.resize(kept);
  met.shrink_to_fit();
  return true;
}

// Whether the folder lists the same records in the same order as the last scan met them, but
// for those the journal says went: no record name was made anew, and every rename onto one
// landed on a record the last list holds, in place, where the file system keeps its place. An
// agent's usual write (a temporary file renamed over its record) then costs no listing.
bool listing_kept(const quarnel_platform::FolderJournal::Changes& changes, const KnownList& last) {
  if (!changes.entries) return true;
  const auto record_name = [](const std::string& n) { return has_json_extension(n); };
  if (std::any_of(changes.created.begin(), changes.created.end(), record_name)) return false;
  std::size_t onto = 0;
  for (const std::string& n : changes.renamed_onto) {
    if (!record_name(n)) continue;
    if (!changes.renames_keep_place || changes.went.count(n) > 0) return false;
    ++onto;
  }
  if (onto == 0) return true;
  for (const Known& k : last) {
    if (changes.renamed_onto.count(k.name) > 0 && --onto == 0) return true;
  }
  return false;
}

// The journal answers for every vouched file it does not name; the rest are looked at again.
// Where the listing is kept (above), the last list itself is redone in its order; otherwise the
// folder is listed again.
// Where the listing is kept, `touched` gets the places in the last list of the files that went
// or now hold another record, in order, and `kept_order` is set.
struct Touched {
  bool kept_order = false;
  std::vector<std::size_t> went, changed;
};

bool look_at_changed(int dir_fd, KnownList& last, const quarnel_platform::FolderJournal::Changes& changes,
                     KnownList& met, ScanWork& work, Touched& touched) {
  Looker looker(dir_fd, work);
  // The name is copied, never moved: the lookup below holds views of the last list's names.
  const auto refresh = [&](std::string_view name, Known* old) -> std::optional<Known> {
    const bool named = changes.names.count(std::string(name)) > 0;
    if (old != nullptr && old->vouched && !named)
      return Known{old->name, old->key, std::move(old->record), old->trusted, true};
    // A file the journal names was written to, whatever its key says: it is read again.
    if (named) return looker.read(name);
    return looker.look(name, [&](const FileKey& key) -> std::shared_ptr<const Record> {
      return old != nullptr && old->record && old->trusted && old->key == key ? old->record : nullptr;
    });
  };
  if (listing_kept(changes, last)) {
    // A quiet folder costs no copy of the list.
    touched.kept_order = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < last.size(); ++i) {
      Known& k = last[i];
      if (changes.went.count(k.name) > 0 && changes.renamed_onto.count(k.name) == 0) {
        touched.went.push_back(i);
        continue;
      }
      if (!k.vouched || changes.names.count(k.name) > 0) {
        const Record* before = k.record.get();
        std::optional<Known> fresh =
            changes.renamed_onto.count(k.name) > 0 ? looker.read_regular(k.name) : refresh(k.name, &k);
        if (!fresh) {
          touched.went.push_back(i);
          continue;
        }
        if (fresh->record.get() != before) touched.changed.push_back(i);
        k = std::move(*fresh);
      }
      if (kept != i) last[kept] = std::move(k);
      ++kept;
    }
    last.resize(kept);
    met = std::move(last);
    return true;
  }
  ++work.listings;
  met.reserve(last.size());
  std::unordered_map<std::string_view, std::size_t> by_name;
  by_name.reserve(last.size());
  for (std::size_t i = 0; i < last.size(); ++i) by_name.emplace(last[i].name, i);
  const auto listed = util::for_each_child(dir_fd, [&](const util::DirEntry& e) {
    if (!listed_record(e)) return;
    const auto it = by_name.find(e.name);
    if (auto fresh = refresh(e.name, it == by_name.end() ? nullptr : &last[it->second]))
      met.push_back(std::move(*fresh));
  });
  return listed.ok();
}

// Brings the parts up to the list that replaced the one they were gathered over: the runs that
// lost or changed a file are gathered again, the others stand. Without what was touched, or
// when the parts do not cover the last list, every run is gathered afresh.
void update_parts(std::vector<Part>& parts, std::size_t last_size, const Touched* touched,
                  const KnownList& met) {
  std::size_t covered = 0;
  for (const Part& p : parts) covered += p.files;
  if (touched == nullptr || !touched->kept_order || covered != last_size) {
    parts.clear();
    parts.reserve(met.size() / FILES_PER_PART + 1);
    for (std::size_t i = 0; i < met.size(); i += FILES_PER_PART)
      parts.push_back(
          gather_part(met.begin() + static_cast<std::ptrdiff_t>(i),
                      met.begin() + static_cast<std::ptrdiff_t>(std::min(met.size(), i + FILES_PER_PART))));
    return;
  }
  std::vector<char> stale(parts.size(), 0);
  // The part each place of the last list lies in; places come in order.
  const auto mark = [&](const std::vector<std::size_t>& places, bool went) {
    std::size_t part = 0, end = parts.empty() ? 0 : parts[0].files;
    for (std::size_t place : places) {
      while (place >= end) end += parts[++part].files;
      stale[part] = 1;
      if (went) --parts[part].files;
    }
  };
  // The changed first: their places count the files before they went.
  mark(touched->changed, false);
  mark(touched->went, true);
  std::size_t start = 0, kept = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t n = parts[i].files;
    if (stale[i] && n > 0) {
      parts[i] = gather_part(met.begin() + static_cast<std::ptrdiff_t>(start),
                             met.begin() + static_cast<std::ptrdiff_t>(start + n));
    }
    start += n;
    if (n == 0) continue;
    if (kept != i) parts[kept] = std::move(parts[i]);
    ++kept;
  }
  parts.resize(kept);
}

}  // namespace

std::optional<std::int64_t> iso_to_ts(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return quarnel_base::rfc3339_to_unix(text);
}

std::string first_nonempty(const Json& task, std::string_view first, std::string_view second) {
  return quarnel_base::first_string(task, {first, second}).value_or(std::string());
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
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  m.work = ScanWork{};
  const quarnel_base::UniqueFd dir(::open(tasks_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    m.last.clear();  // no folder, no files: nothing to keep
    m.parts.clear();
    m.journal.disarm();
    return empty_result();
  }
  const auto changes = m.journal.take(dir.get());
  const auto clock = std::chrono::steady_clock::now();
  KnownList met;
  bool listed = false;
  Touched touched;
  const std::size_t last_size = m.last.size();
  if (changes.lost || m.full_look_asked || clock - m.last_full_look >= LOOK_AT_EVERY_FILE_WITHIN) {
    m.full_look_asked = false;
    m.work.whole = true;
    m.work.listings = 1;
    // Armed before the listing: whatever changes from here on is in the new journal. Where it
    // cannot be armed, the next scan looks at every file again.
    m.journal.arm(dir.get());
    m.last_full_look = clock;
    listed = look_at_all(dir.get(), m.last, changes.names, met, m.work);
  } else {
    listed = look_at_changed(dir.get(), m.last, changes, met, m.work, touched);
  }
  if (!listed) {
    met.clear();
    m.journal.disarm();
  }
  m.last = std::move(met);
  update_parts(m.parts, last_size, listed ? &touched : nullptr, m.last);
  if (!listed) return empty_result();
  return summarise_parts(m.parts, now);
}

std::size_t remembered_records() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  return static_cast<std::size_t>(
      std::count_if(m.last.begin(), m.last.end(), [](const Known& k) { return k.record != nullptr; }));
}

void look_at_every_file_next() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  m.full_look_asked = true;
}

ScanWork last_scan_work() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  return m.work;
}

Json scan_dir_uncached(const std::filesystem::path& tasks_dir, std::int64_t now) {
  struct stat st;
  if (::stat(tasks_dir.c_str(), &st) != 0) return empty_result();
  RecordReader reader;
  std::vector<Record> read;
  const auto listed = util::for_each_child(tasks_dir, [&](const util::DirEntry& e) {
    if (e.type != util::EntryType::Regular || !has_json_extension(e.name)) return;
    if (auto record = reader.read(e.dir_fd, e.name)) read.push_back(std::move(*record));
  });
  if (!listed) return empty_result();
  std::vector<const Record*> records;
  records.reserve(read.size());
  for (const auto& r : read) records.push_back(&r);
  return summarise(records, now);
}

Json scan(const std::filesystem::path& /*project_dir*/) {
  try {
    auto dir = quarnel_workspace_state::workspace_state_path("bus/tasks");
    if (!dir) return empty_result();
    return scan_dir(*dir, quarnel_base::now_unix_secs());
  } catch (const std::exception& e) {
    quarnel_base::warn_once(std::string("task scan failed: ") + e.what());
    return empty_result();  // a source never fails: a failure reads as the zero shape
  }
}

}  // namespace quarnel_core::sources::tasks

/*
 * Turns watched paths and the files behind them into the watcher's payloads. A PathClassifier
 * joins the root to the watched locations once and sorts each changed path into a kind, and
 * PendingChanges folds those kinds into one batch of flags plus a set of task files.
 * parse_event_line turns one log line into its value, nothing, or a malformed-line object built by
 * malformed_line. task_changed_payload and the lifecycle tick read their files through
 * read_json_file, which caps the size, and flatten them into fixed key sets where an absent field
 * is null.
 */
#include "desk/src/watcher/payloads.hpp"

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/path.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/sources/tasks.hpp"

namespace quarnel_desk::watcher {

namespace fs = std::filesystem;

namespace {

// Previews are cut to this many characters, not bytes, through take_chars.
constexpr std::size_t PREVIEW_CHARS = 160;

// Task fields copied into the payload, in this order; both spellings of each field are listed, and
// a key the record lacks becomes null rather than being left out, so every payload carries the
// same keys.
constexpr const char* TASK_KEYS[] = {"status",
                                     "to",
                                     "from",
                                     "title",
                                     "updatedAt",
                                     "updated_at",
                                     "log_activity_sec",
                                     "logActivitySec",
                                     "turns",
                                     "num_turns",
                                     "exit_code",
                                     "exitCode",
                                     "main_line_id",
                                     "mainLineId",
                                     "review_dispatched",
                                     "reviewDispatched"};

// A non-negative JSON integer; floats such as 5.0 and negative numbers do not count.
std::optional<std::uint64_t> non_negative_integer(const Json& obj, const char* key) {
  const Json* v = quarnel_base::find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Both integer kinds are checked because a whole number can be held signed or unsigned; a signed
  // one passes only at zero or above, so -1 yields nullopt.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A missing document, an absent key and a non-string value all give nullopt, so callers can chain
// fallbacks.
std::optional<std::string> string_at(const std::optional<Json>& doc, const char* key) {
  if (!doc) return std::nullopt;
  if (const std::string* s = quarnel_base::get_str(*doc, key)) return *s;
  return std::nullopt;
}

}  // namespace

// The watched locations are joined to the root once here; classify then only compares paths.
PathClassifier::PathClassifier(const fs::path& root)
    : events_(root / "bus" / "events.jsonl"),
      tasks_(root / "bus" / "tasks"),
      status_(root / "lifecycle" / "status.json"),
      heartbeat_(root / "lifecycle" / "rust-lm.heartbeat"),
      pids_(root / "lifecycle" / "pids"),
      logs_(root / "logs") {}

// Checks run from the exact events log, to anything under bus/tasks, to the lifecycle files, to
// logs; for example bus/tasks/t-1.json is a TaskFile carrying its path, bus/tasks/t-1.json.tmp is
// only OtherWatched, and a path outside all of these gives nullopt.
std::optional<PathClass> PathClassifier::classify(const fs::path& path) const {
  using Kind = PathClass::Kind;
  if (path == events_) return PathClass{Kind::BusEvents, {}};
  if (quarnel_base::is_inside(path, tasks_)) {
    // Only a lowercase final ".json" makes a task file; a file named ".json" has an empty
    // extension under std::filesystem, so it stays OtherWatched.
    if (path.extension() == ".json") return PathClass{Kind::TaskFile, path};
    return PathClass{Kind::OtherWatched, {}};
  }
  // The pids folder itself counts as well as anything under it, as the classification cases check
  // for lifecycle/pids and lifecycle/pids/agent.pid.
  if (path == status_ || path == heartbeat_ || quarnel_base::is_inside(path, pids_))
    return PathClass{Kind::LifecycleFile, {}};
  if (quarnel_base::is_inside(path, logs_)) return PathClass{Kind::OtherWatched, {}};
  return std::nullopt;
}

std::optional<PathClass> classify_path(const fs::path& path, const fs::path& root) {
  return PathClassifier(root).classify(path);
}

bool PendingChanges::add(const fs::path& path, const fs::path& root) {
  return add(path, PathClassifier(root));
}

// An OtherWatched path sets only any, and a task file seen twice is kept once by the set; a path
// with no class leaves the batch untouched and returns false.
bool PendingChanges::add(const fs::path& path, const PathClassifier& classifier) {
  auto cls = classifier.classify(path);
  if (!cls) return false;
  switch (cls->kind) {
    case PathClass::Kind::BusEvents:
      events = true;
      break;
    case PathClass::Kind::TaskFile:
      tasks.insert(std::move(cls->path));
      break;
    case PathClass::Kind::LifecycleFile:
      lifecycle = true;
      break;
    case PathClass::Kind::OtherWatched:
      break;
  }
  any = true;
  return true;
}

// Keys are inserted in this order, which the tests check; line_offset is the line's position
// within one read, not a byte offset.
Json malformed_line(std::size_t number, std::string_view preview_source, std::string parse_error) {
  Json o = Json::object();
  o["kind"] = "__desk_malformed_event_line";
  o["malformed"] = true;
  o["skipped"] = true;
  o["source"] = "events.jsonl";
  o["line_offset"] = static_cast<std::uint64_t>(number);
  o["line_preview"] = std::string(quarnel_base::take_chars(preview_source, PREVIEW_CHARS));
  o["parse_error"] = std::move(parse_error);
  return o;
}

std::optional<Json> parse_event_line(std::string_view line, std::size_t number) {
  // The reader's message quotes the bytes it stopped at, which can be a piece of a UTF-8
  // sequence, so it is made valid text before it goes into a payload.
  if (!quarnel_base::is_valid_utf8(line)) {
    const std::string text = quarnel_base::lossy_utf8(line);
    // The raw bytes are still parsed so the parser's own message is kept when it has one; if they
    // would parse, the error says only that the line is not valid UTF-8.
    auto parsed = quarnel_base::parse_json_or_error(line);
    return malformed_line(
        number, quarnel_base::trim(text),
        parsed ? std::string("line is not valid UTF-8") : quarnel_base::lossy_utf8(parsed.error()));
  }
  // Trimming comes before the blank check, so a line of only spaces, tabs or a carriage return
  // gives nullopt and no line object.
  const std::string_view t = quarnel_base::trim(line);
  if (t.empty()) return std::nullopt;
  auto parsed = quarnel_base::parse_json_or_error(t);
  if (!parsed) return malformed_line(number, t, quarnel_base::lossy_utf8(parsed.error()));
  return std::move(parsed).value();
}

// The text is capped at max_bytes by read_text_file; a missing file, a non-regular file or one
// past the cap gives nullopt before any parse.
std::optional<Json> read_json_file(const fs::path& path, std::size_t max_bytes) {
  auto text = quarnel_base::read_text_file(path, max_bytes);
  if (!text) return std::nullopt;
  return quarnel_base::parse_json(*text);
}

Json task_changed_payload(const fs::path& path, const std::optional<Json>& record) {
  Json o = Json::object();
  // The record's id is used only when it is a string; a numeric id falls back to the file stem, so
  // t-8.json holding id 8 gives "t-8".
  if (const std::string* id = record ? quarnel_base::get_str(*record, "id") : nullptr) {
    o["id"] = *id;
  } else {
    // path("/") has an empty file name, and a stem that is not valid UTF-8 cannot go into JSON
    // text, so both give "unknown"; stem drops only the final extension, so v1.2.json gives
    // "v1.2".
    const std::string stem = path.filename().empty() ? std::string() : path.stem().string();
    o["id"] = (stem.empty() || !quarnel_base::is_valid_utf8(stem)) ? std::string("unknown") : stem;
  }
  for (const char* key : TASK_KEYS) {
    const Json* v = record ? quarnel_base::find(*record, key) : nullptr;
    o[key] = v ? *v : Json(nullptr);
  }
  // "missing" appears only when no record was read, making 18 keys; a record that parsed but is
  // not an object gets every task key null and no "missing".
  if (!record) o["missing"] = true;
  return o;
}

// Reads with the task source's own size cap, so a file that source rejects for size is pushed as
// missing too.
Json task_changed_payload(const fs::path& path) {
  return task_changed_payload(path, read_json_file(path, quarnel_core::sources::tasks::MAX_RECORD_BYTES));
}

// Each optional field becomes null when empty, so the object always holds all five keys in this
// order.
Json LifecycleTickPayload::to_json() const {
  Json o = Json::object();
  o["lastTick"] = last_tick ? Json(*last_tick) : Json(nullptr);
  o["tickCount"] = tick_count ? Json(*tick_count) : Json(nullptr);
  o["managerAlive"] = manager_alive;
  o["heartbeatAgeSec"] = heartbeat_age_sec ? Json(*heartbeat_age_sec) : Json(nullptr);
  o["emittedAtMs"] = emitted_at_ms;
  return o;
}

LifecycleTickPayload build_lifecycle_tick(const std::optional<Json>& status,
                                          const std::optional<Json>& heartbeat,
                                          std::optional<std::uint64_t> heartbeat_age_sec,
                                          std::uint64_t emitted_at_ms) {
  LifecycleTickPayload p;
  // status.json wins for each field; the heartbeat fills in only what status lacks or holds in the
  // wrong type, e.g. a status tick_count of 5.0 lets the heartbeat's 9 stand.
  p.last_tick = string_at(status, "last_tick");
  if (!p.last_tick) p.last_tick = string_at(heartbeat, "last_tick_at");
  if (status) p.tick_count = non_negative_integer(*status, "tick_count");
  if (!p.tick_count && heartbeat) p.tick_count = non_negative_integer(*heartbeat, "tick_count");
  p.heartbeat_age_sec = heartbeat_age_sec;
  // Alive only with a known heartbeat age under 31 seconds: 30 is alive, 31 is not, and an unknown
  // age is not.
  p.manager_alive = heartbeat_age_sec && *heartbeat_age_sec < 31;
  p.emitted_at_ms = emitted_at_ms;
  return p;
}

LifecycleTickPayload read_lifecycle_tick(const fs::path& root) {
  // Both files are capped at LIFECYCLE_FILE_MAX_BYTES; the age comes from the heartbeat file
  // itself, and the emission time is taken now.
  const fs::path heartbeat = root / "lifecycle" / "rust-lm.heartbeat";
  return build_lifecycle_tick(read_json_file(root / "lifecycle" / "status.json", LIFECYCLE_FILE_MAX_BYTES),
                              read_json_file(heartbeat, LIFECYCLE_FILE_MAX_BYTES),
                              quarnel_base::file_age_sec(heartbeat), quarnel_base::now_unix_ms());
}

}  // namespace quarnel_desk::watcher

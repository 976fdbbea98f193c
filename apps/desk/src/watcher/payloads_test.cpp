/*
 * Tests the watcher's payload rules: path classification and batching, event-line parsing with its
 * malformed-line object, task-changed payloads and lifecycle ticks. Most tests are tables of cases
 * run through one call, with the case printed on failure; file-backed ones build a tree under a
 * TempDir with write_file. Reads that could block or never end, such as a FIFO or a link to
 * /dev/zero, run in a child process with a time limit, so a hang fails the test rather than
 * stalling the run. Several cases pin exact edges: at and one past a size cap, at and past the
 * depth limit, 30 and 31 seconds of heartbeat age.
 */
#include "desk/src/watcher/payloads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "desk/src/watcher/test_util.hpp"
#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/sources/tasks.hpp"

namespace quarnel_desk::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_base::testing::child_output;
using quarnel_base::testing::run_in_child;
using testing::TempDir;
using testing::write_file;
using Kind = PathClass::Kind;
using quarnel_core::sources::tasks::MAX_RECORD_BYTES;

// The root is never created: classification compares paths only, so no files are needed.
TEST(ClassifyPath, Rules) {
  const fs::path root = "/state/ws";
  struct Case {
    const char* path;
    std::optional<Kind> kind;
  };
  // Hits are paired with near misses: events.jsonl.1, tasksx and logsx share text with a watched
  // path but not a whole component, so they fall outside it.
  const Case cases[] = {
      {"/state/ws/bus/events.jsonl", Kind::BusEvents},
      {"/state/ws/bus/events.jsonl.1", std::nullopt},
      {"/state/ws/bus", std::nullopt},
      {"/state/ws/bus/tasks", Kind::OtherWatched},
      {"/state/ws/bus/tasks/t-1.json", Kind::TaskFile},
      {"/state/ws/bus/tasks/deep/t-2.json", Kind::TaskFile},
      {"/state/ws/bus/tasks/t-1.json.tmp", Kind::OtherWatched},
      {"/state/ws/bus/tasks/t-1.JSON", Kind::OtherWatched},
      {"/state/ws/bus/tasks/.json", Kind::OtherWatched},
      {"/state/ws/bus/tasksx/t.json", std::nullopt},
      {"/state/ws/lifecycle/status.json", Kind::LifecycleFile},
      {"/state/ws/lifecycle/rust-lm.heartbeat", Kind::LifecycleFile},
      {"/state/ws/lifecycle/pids", Kind::LifecycleFile},
      {"/state/ws/lifecycle/pids/agent.pid", Kind::LifecycleFile},
      {"/state/ws/lifecycle/other.json", std::nullopt},
      {"/state/ws/logs", Kind::OtherWatched},
      {"/state/ws/logs/a/b.log", Kind::OtherWatched},
      {"/state/ws/logsx", std::nullopt},
      {"/state/ws", std::nullopt},
      {"/elsewhere/bus/events.jsonl", std::nullopt},
  };
  // Presence is asserted first, so *c.kind is read only when both sides hold a value.
  for (const auto& c : cases) {
    auto got = classify_path(c.path, root);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.path;
    // Only a TaskFile carries the changed path; the other kinds leave it empty.
    if (got->kind == Kind::TaskFile) {
      EXPECT_EQ(got->path, fs::path(c.path));
    }
  }
}

TEST(PendingChanges, HoldsEachTaskOnceInComponentOrder) {
  const fs::path root = "/r";
  PendingChanges p;
  // "a-b" sorts before "a/..." as text, but a component comparison puts folder "a" first.
  for (const char* path : {"/r/bus/tasks/b.json", "/r/bus/tasks/a-b.json", "/r/bus/tasks/a/z.json",
                           "/r/bus/tasks/b.json", "/r/somewhere/else"}) {
    // /r/somewhere/else is not classified and the second b.json is kept once, so three tasks
    // remain.
    p.add(path, root);
  }
  std::vector<fs::path> got(p.tasks.begin(), p.tasks.end());
  EXPECT_EQ(got,
            (std::vector<fs::path>{"/r/bus/tasks/a/z.json", "/r/bus/tasks/a-b.json", "/r/bus/tasks/b.json"}));
  // any is set by the task paths alone; events and lifecycle stay false.
  EXPECT_TRUE(p.any);
  EXPECT_FALSE(p.events);
  EXPECT_FALSE(p.lifecycle);

  // A batch that received only an unclassified path stays empty, any included.
  PendingChanges ignored;
  EXPECT_FALSE(ignored.add("/r/README", root));
  EXPECT_FALSE(ignored.any);
}

TEST(ParseEventLine, ValuesBlanksAndMalformedLines) {
  EXPECT_EQ(parse_event_line(R"({"kind":"x","n":1})", 0), Json::parse(R"({"kind":"x","n":1})"));
  EXPECT_EQ(parse_event_line("  42 \t", 0), Json(42));
  // Every blank form, full-width and no-break spaces included, trims to nothing and yields nullopt
  // whatever number is passed.
  for (const char* blank : {"", "   ", "\t\r", "\u3000\u00a0"}) {
    EXPECT_EQ(parse_event_line(blank, 3), std::nullopt) << blank;
  }

  // line_offset echoes the number given, 7, and the preview is the trimmed text.
  auto bad = parse_event_line("  {oops  ", 7);
  ASSERT_TRUE(bad);
  // Seven keys in the order malformed_line inserts them; the loop below compares each key with
  // that order.
  ASSERT_EQ(bad->size(), 7u);
  const char* keys[] = {"kind",        "malformed",    "skipped",    "source",
                        "line_offset", "line_preview", "parse_error"};
  std::size_t i = 0;
  for (auto it = bad->begin(); it != bad->end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  EXPECT_EQ((*bad)["kind"], "__desk_malformed_event_line");
  EXPECT_EQ((*bad)["malformed"], true);
  EXPECT_EQ((*bad)["skipped"], true);
  EXPECT_EQ((*bad)["source"], "events.jsonl");
  EXPECT_EQ((*bad)["line_offset"], 7);
  EXPECT_EQ((*bad)["line_preview"], "{oops");
  // Only that the message is non-empty is checked, since its wording comes from the parser.
  EXPECT_FALSE((*bad)["parse_error"].get<std::string>().empty());

  // Two JSON values on one line are not one value.
  EXPECT_EQ((*parse_event_line("{} {}", 0))["kind"], "__desk_malformed_event_line");
}

TEST(ParseEventLine, PreviewCountsCharactersNotBytes) {
  std::string line = "{";
  // 199 two-byte characters after "{" make 200 characters and 399 bytes; the preview keeps "{" and
  // 159 of them, 160 characters and 319 bytes, and never half a character.
  for (int i = 0; i < 199; ++i) line += "\u00e9";  // two bytes each
  auto bad = parse_event_line(line, 0);
  ASSERT_TRUE(bad);
  const std::string preview = (*bad)["line_preview"];
  EXPECT_EQ(
      preview, "{" + [] {
        std::string s;
        for (int i = 0; i < 159; ++i) s += "\u00e9";
        return s;
      }());
}

TEST(ParseEventLine, InvalidUtf8BecomesAMalformedObjectWithValidText) {
  // Inside a string the byte would parse after a lossy decode, so validity is checked first.
  for (std::string line : {std::string("{\"a\":\"\xff\"}"), std::string("\xe2\x82"), std::string("{\xc3"),
                           std::string("\xe2")}) {
    // Each line must come back as a malformed object numbered 2 whose text dumps without throwing,
    // whatever bytes it held.
    auto bad = parse_event_line(line, 2);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["kind"], "__desk_malformed_event_line");
    EXPECT_EQ((*bad)["line_offset"], 2);
    EXPECT_NO_THROW((void)bad->dump());  // every text in it is valid UTF-8
    EXPECT_FALSE((*bad)["parse_error"].get<std::string>().empty());
  }
  // Valid text, but the reader stops inside a two-byte character and quotes half of it.
  auto half = parse_event_line("\u00e9t\u00e9", 0);
  ASSERT_TRUE(half);
  // That line is valid UTF-8, so its preview is the same text unchanged.
  EXPECT_EQ((*half)["line_preview"], "\u00e9t\u00e9");
  EXPECT_NO_THROW((void)half->dump());
}

TEST(ParseEventLine, DeepNulAndByteOrderMarkLinesAreMalformed) {
  const std::string deep = "{\"kind\":" + std::string(50000, '[') + std::string(50000, ']') + ",\"at\":1}";
  struct Case {
    const char* what;
    std::string line;
    std::string parse_error;
  } cases[] = {
      {"nested too deeply", deep, "nesting deeper than 512 levels"},
      {"NUL and garbage after a value", std::string("{\"kind\":\"x\"}\0garbage", 19),
       "NUL byte at offset 12"},
      {"byte-order mark", "\xEF\xBB\xBF{\"kind\":\"x\"}", "byte-order mark at the start of the text"},
  };
  // The NUL case is built with an explicit length of 19 so the NUL and what follows stay in the
  // string; the object before it is 12 bytes, hence offset 12.
  for (const auto& c : cases) {
    auto bad = parse_event_line(c.line, 4);
    ASSERT_TRUE(bad) << c.what;
    EXPECT_EQ((*bad)["kind"], "__desk_malformed_event_line") << c.what;
    EXPECT_EQ((*bad)["parse_error"], c.parse_error) << c.what;
    EXPECT_EQ((*bad)["line_offset"], 4) << c.what;
  }
}

TEST(TaskChangedPayload, KeysAndFallbacks) {
  TempDir d;
  const fs::path tasks = d / "bus/tasks";
  // t-7 holds an extra key, a nested object and an explicit null: extra is dropped, the nested
  // value is copied whole, and the null stays null.
  write_file(tasks / "t-7.json", R"({"id":"T7","status":"done","turns":3,"extra":1,"exitCode":null,
      "review_dispatched":{"a":[1]}})");
  write_file(tasks / "t-8.json", R"({"id":8,"status":"open"})");
  write_file(tasks / "t-9.json", R"([1,2])");
  write_file(tasks / "broken.json", R"({"id":"X")");
  write_file(tasks / "bad-utf8.json", "{\"id\":\"\xff\"}");
  write_file(tasks / "v1.2.json", R"({})");

  // id comes first, then the task keys in the order the payload builder lists them.
  const std::vector<std::string> keys = {"id",
                                         "status",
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
  auto key_list = [](const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };

  auto full = task_changed_payload(tasks / "t-7.json");
  EXPECT_EQ(key_list(full), keys);
  EXPECT_EQ(full["id"], "T7");
  EXPECT_EQ(full["status"], "done");
  EXPECT_EQ(full["turns"], 3);
  EXPECT_EQ(full["review_dispatched"], Json::parse(R"({"a":[1]})"));
  EXPECT_TRUE(full["exitCode"].is_null());
  EXPECT_TRUE(full["to"].is_null());

  struct Case {
    const char* file;
    const char* id;
    bool missing;
  };
  // The id comes from the file stem whenever the record gives no string id, whether the file
  // parsed or not.
  const Case cases[] = {
      {"t-8.json", "t-8", false},           // a numeric id falls back to the file name
      {"t-9.json", "t-9", false},           // not an object: nulls, but it parsed
      {"broken.json", "broken", true},      // does not parse
      {"bad-utf8.json", "bad-utf8", true},  // not valid UTF-8: cannot be read as text
      {"deleted.json", "deleted", true},    // gone
      {"v1.2.json", "v1.2", false},         // only the final extension is dropped
  };
  for (const auto& c : cases) {
    auto p = task_changed_payload(tasks / c.file);
    EXPECT_EQ(p["id"], c.id) << c.file;
    EXPECT_EQ(p.contains("missing"), c.missing) << c.file;
    // A missing record gives id, the sixteen task keys and missing, 18 keys in all, with every
    // task key null.
    if (c.missing) {
      EXPECT_EQ(p["missing"], true);
      EXPECT_EQ(p.size(), 18u);
      for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(p[keys[i]].is_null()) << c.file << keys[i];
    }
  }
  EXPECT_EQ(task_changed_payload(tasks / "t-8.json")["status"], "open");
  // "/" has no file name and the second path's stem is not valid UTF-8, so both fall back to
  // "unknown".
  EXPECT_EQ(task_changed_payload(fs::path("/"), std::nullopt)["id"], "unknown");
  EXPECT_EQ(task_changed_payload(fs::path("/x/\xff.json"), std::nullopt)["id"], "unknown");
}

// The records the watcher pushes and the ones the task source counts are the same files read
// by the same rule.
TEST(TaskChangedPayload, ReadsARecordWhenTheTaskSourceCountsIt) {
  const std::string rec = R"({"id":"T1","status":"open","to":"A1_CEO"})";
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* what;
    std::string text;
    bool record;
  } cases[] = {
      {"a record", rec, true},
      {"byte-order mark", "\xEF\xBB\xBF" + rec, false},
      {"NUL after the value", rec + std::string("\0", 1) + "x", false},
      {"NUL inside a string", std::string(R"({"id":"T)") + std::string("\0", 1) + R"("})", false},
      {"at the depth limit", R"({"id":"T1","x":)" + nested(quarnel_base::JSON_DEPTH_LIMIT - 1) + "}", true},
      {"past the depth limit", R"({"id":"T1","x":)" + nested(quarnel_base::JSON_DEPTH_LIMIT) + "}", false},
      {"deep member then a key", R"({"x":)" + nested(50000) + R"(,"id":"T1"})", false},
      {"not UTF-8", "{\"id\":\"\xff\"}", false},
      {"lone surrogate", R"({"id":"\ud800"})", false},
      {"huge number", R"({"id":"T1","n":123456789012345678901234567890})", true},
      {"trailing garbage", rec + " x", false},
      {"empty", "", false},
      {"an array", "[1]", true},
      {"at the size limit", rec + std::string(MAX_RECORD_BYTES - rec.size(), ' '), true},
      {"one byte past it", rec + std::string(MAX_RECORD_BYTES + 1 - rec.size(), ' '), false},
  };
  // A fresh TempDir per case keeps the folder holding just this one file, so a total of 1 can only
  // mean this file was counted.
  for (const auto& c : cases) {
    TempDir d;
    const fs::path file = d / "bus/tasks/t.json";
    write_file(file, c.text);
    // The task source scans the folder, and its total is 1 only when it accepted the file as a
    // record.
    const bool counted = quarnel_core::sources::tasks::scan_dir_uncached(file.parent_path(), 0)["total"] == 1;
    const bool pushed = !task_changed_payload(file).contains("missing");
    EXPECT_EQ(counted, c.record) << c.what;
    EXPECT_EQ(pushed, c.record) << c.what;
  }
}

// A FIFO where a record belongs used to hold the watcher in open() for ever, and a link to a
// device was read until memory ran out; each is tried in a child with a time limit.
TEST(WatcherReads, OnlyRegularFilesAreRead) {
  TempDir d;
  const fs::path lifecycle = d / "lifecycle";
  fs::create_directories(lifecycle);
  fs::create_directories(d / "bus/tasks");
  // A FIFO, a link to /dev/zero and a folder each sit where a .json record would be.
  ASSERT_EQ(::mkfifo((d / "bus/tasks/fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "bus/tasks/zero.json");
  fs::create_directory(d / "bus/tasks/folder.json");
  // status.json is a FIFO too, so the tick must come from the heartbeat alone.
  ASSERT_EQ(::mkfifo((lifecycle / "status.json").c_str(), 0600), 0);
  write_file(lifecycle / "rust-lm.heartbeat", R"({"last_tick_at":"B","tick_count":9})");
  for (const char* name : {"fifo.json", "zero.json", "folder.json"}) {
    const fs::path p = d / "bus/tasks" / name;
    // Each read runs in a child allowed 20 seconds; a read that blocks or runs on fails here
    // rather than stalling the test binary.
    EXPECT_EQ(child_output(run_in_child(
                  20s, [&] { return read_json_file(p, MAX_RECORD_BYTES) ? "read" : "unreadable"; })),
              "unreadable")
        << name;
    auto payload = run_in_child(20s, [&] { return task_changed_payload(p).dump(); });
    // The child's error is printed when it fails or times out.
    ASSERT_TRUE(payload) << name << ": " << payload.error();
    EXPECT_EQ(Json::parse(*payload)["missing"], true) << name;
  }
  auto tick = run_in_child(20s, [&] { return read_lifecycle_tick(d.path()).to_json().dump(); });
  ASSERT_TRUE(tick) << tick.error();
  // lastTick "B" and tickCount 9 are the heartbeat's, showing the FIFO status was passed over
  // without blocking.
  EXPECT_EQ(Json::parse(*tick)["lastTick"], "B");
  EXPECT_EQ(Json::parse(*tick)["tickCount"], 9);

  // A status file nested too deeply is not JSON either: the heartbeat's fields stand.
  fs::remove(lifecycle / "status.json");
  write_file(lifecycle / "status.json",
             R"({"tick_count":5,"x":)" + std::string(50000, '[') + std::string(50000, ']') + "}");
  // The status file no longer parses, so its tick_count of 5 is lost and the heartbeat's 9 stands.
  EXPECT_EQ(read_lifecycle_tick(d.path()).tick_count, 9u);
}

// The status file is read up to its size limit; one byte past it, it is unreadable and the
// heartbeat's fields stand, and a heartbeat past it gives none.
TEST(LifecycleTick, EachFileIsReadUpToItsSizeLimit) {
  TempDir d;
  const fs::path status = d / "lifecycle/status.json", heartbeat = d / "lifecycle/rust-lm.heartbeat";
  // Pads the JSON with spaces to an exact size; trailing spaces still parse, so only the size
  // decides the outcome; size must not be below the text's length.
  const auto padded = [](std::string text, std::size_t size) {
    return text + std::string(size - text.size(), ' ');
  };
  struct Case {
    std::size_t status_size, heartbeat_size;
    std::optional<std::uint64_t> tick_count;
  } cases[] = {
      {LIFECYCLE_FILE_MAX_BYTES, LIFECYCLE_FILE_MAX_BYTES, 5},
      {LIFECYCLE_FILE_MAX_BYTES + 1, LIFECYCLE_FILE_MAX_BYTES, 9},
      {LIFECYCLE_FILE_MAX_BYTES + 1, LIFECYCLE_FILE_MAX_BYTES + 1, std::nullopt},
  };
  // Both at the cap give the status's 5; status one byte over gives the heartbeat's 9; both over
  // give no count.
  for (const auto& c : cases) {
    write_file(status, padded(R"({"tick_count":5})", c.status_size));
    write_file(heartbeat, padded(R"({"tick_count":9})", c.heartbeat_size));
    EXPECT_EQ(read_lifecycle_tick(d.path()).tick_count, c.tick_count)
        << c.status_size << " " << c.heartbeat_size;
  }
}

TEST(LifecycleTick, FieldRules) {
  struct Case {
    const char* status;     // nullptr: unreadable
    const char* heartbeat;  // nullptr: unreadable
    std::optional<std::uint64_t> age;
    Json expect;  // without emittedAtMs
  };
  // Row two: a float count is refused so 9 stands, and age 31 is not alive. Row three: -1, a
  // numeric last_tick and a string count are all refused. Row four: the largest uint64 count with
  // age 0. Row five: an array status, so the heartbeat's 0 is used and kept as a real count.
  const Case cases[] = {
      {R"({"last_tick":"A","tick_count":5})", R"({"last_tick_at":"B","tick_count":9})", 30,
       Json::parse(R"({"lastTick":"A","tickCount":5,"managerAlive":true,"heartbeatAgeSec":30})")},
      {R"({"tick_count":5.0})", R"({"last_tick_at":"B","tick_count":9})", 31,
       Json::parse(R"({"lastTick":"B","tickCount":9,"managerAlive":false,"heartbeatAgeSec":31})")},
      {R"({"tick_count":-1,"last_tick":7})", R"({"tick_count":"3"})", std::nullopt,
       Json::parse(R"({"lastTick":null,"tickCount":null,"managerAlive":false,"heartbeatAgeSec":null})")},
      {R"({"tick_count":18446744073709551615})", nullptr, 0,
       Json::parse(
           R"({"lastTick":null,"tickCount":18446744073709551615,"managerAlive":true,"heartbeatAgeSec":0})")},
      {R"([1])", R"({"tick_count":0})", std::nullopt,
       Json::parse(R"({"lastTick":null,"tickCount":0,"managerAlive":false,"heartbeatAgeSec":null})")},
      {nullptr, nullptr, std::nullopt,
       Json::parse(R"({"lastTick":null,"tickCount":null,"managerAlive":false,"heartbeatAgeSec":null})")},
  };
  for (const auto& c : cases) {
    // nullptr stands for an unreadable file and becomes nullopt.
    auto opt = [](const char* s) { return s ? std::optional<Json>(Json::parse(s)) : std::nullopt; };
    Json got = build_lifecycle_tick(opt(c.status), opt(c.heartbeat), c.age, 1234).to_json();
    Json want = c.expect;
    // emittedAtMs is fixed at 1234 by the call, so it can be added to the expected object.
    want["emittedAtMs"] = 1234;
    // Comparing dumps checks the key order as well as the values.
    EXPECT_EQ(got.dump(), want.dump()) << (c.status ? c.status : "-");
  }
}

TEST(LifecycleTick, HeartbeatAgeFromModificationTime) {
  TempDir d;
  const fs::path hb = d / "lifecycle/rust-lm.heartbeat";
  write_file(hb, R"({"last_tick_at":"2026-01-01T00:00:00Z"})");
  // Sets the modification time the given seconds in the past and the access time to now; a
  // negative value puts it in the future.
  auto set_mtime_ago = [&](long seconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // For utimensat the first entry is the access time and the second the modification time.
    timespec times[2] = {now, {now.tv_sec - seconds, now.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, hb.c_str(), times, 0), 0);
  };
  set_mtime_ago(30);
  auto tick = read_lifecycle_tick(d.path());
  EXPECT_EQ(tick.heartbeat_age_sec, 30u);
  EXPECT_TRUE(tick.manager_alive);
  EXPECT_EQ(tick.last_tick, "2026-01-01T00:00:00Z");
  // emitted_at_ms comes from the real clock, so only its scale as Unix milliseconds is checked.
  EXPECT_GT(tick.emitted_at_ms, 1'700'000'000'000u);

  set_mtime_ago(31);
  tick = read_lifecycle_tick(d.path());
  EXPECT_EQ(tick.heartbeat_age_sec, 31u);
  EXPECT_FALSE(tick.manager_alive);

  set_mtime_ago(-3600);  // in the future: the age is unknown
  EXPECT_EQ(quarnel_base::file_age_sec(hb), std::nullopt);
  EXPECT_FALSE(read_lifecycle_tick(d.path()).manager_alive);
  // A file that does not exist also gives no age.
  EXPECT_EQ(quarnel_base::file_age_sec(d / "nope"), std::nullopt);
}

}  // namespace
}  // namespace quarnel_desk::watcher

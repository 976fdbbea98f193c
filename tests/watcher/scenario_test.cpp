// The file watcher as the page sees it: desk-driver runs the real setup hook against a
// generated workspace state root, the test changes files, and the pushed events are read back
// from the driver's output. Waits are generous and nothing here asserts a duration: timing is
// measured by the benchmark.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk-driver/live_driver.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_base::Json;
using quarnel_platform::process::Child;

constexpr auto WAIT = 20s;

using quarnel_base::testing::TempDir;

void write_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}
void append_file(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::app) << s;
}
void set_mtime_ago(const fs::path& p, long seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, {now.tv_sec - seconds, now.tv_nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Waits for the child to end, killing it once `limit` has passed; its wait status.
int reap_within(Child& child, std::chrono::seconds limit) {
  if (auto status = child.wait_for(limit)) return *status;
  return child.kill_and_reap();
}

// desk-driver with the helpers for the watcher's pushes.
class Driver : public desk_driver_testing::LiveDriver {
 public:
  using LiveDriver::LiveDriver;

  // Pushed events from line `from` on, as {name, payload}.
  std::vector<std::pair<std::string, Json>> events(std::size_t from = 0) {
    std::vector<std::pair<std::string, Json>> out;
    auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].contains("event")) out.emplace_back(all[i]["event"].get<std::string>(), all[i]["payload"]);
    }
    return out;
  }
  bool wait_events(const std::string& name, std::size_t n, std::size_t from) {
    return wait([&](const std::vector<Json>& ls) { return count(ls, name, from) >= n; });
  }
  static std::size_t count(const std::vector<Json>& ls, const std::string& name, std::size_t from) {
    std::size_t c = 0;
    for (std::size_t i = from; i < ls.size(); ++i) {
      if (ls[i].contains("event") && ls[i]["event"] == name) ++c;
    }
    return c;
  }
  // Lets the watcher go quiet: no new line for `gap`.
  void settle(std::chrono::milliseconds gap = 600ms) {
    for (std::size_t n = mark();;) {
      std::this_thread::sleep_for(gap);
      const std::size_t m = mark();
      if (m == n) return;
      n = m;
    }
  }
};

struct Workspace {
  TempDir root, project;
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"QUARNEL_STATE_ROOT_OVERRIDE", root.path().string()},
            {"QUARNEL_TEST_ALLOW_TMPDIR", "1"},
            {"QUARNEL_PROJECT_DIR", project.path().string()},
            {"QUARNEL_BRIDGE_BIN", (project.path() / "no-bridge").string()},
            {"DESK_DRIVER_LINGER_MS", "0"}};
  }
  fs::path log() const { return root / "bus/events.jsonl"; }
};

// Starts the driver's setup and waits for the watcher's first snapshot.
void start(Driver& d) {
  d.send(R"({"setup":true})");
  ASSERT_TRUE(d.wait_events("qn://snapshot", 1, 0)) << d.err();
  d.settle();
}

std::vector<Json> payloads_of(const std::vector<std::pair<std::string, Json>>& evs, const std::string& name) {
  std::vector<Json> out;
  for (const auto& [n, p] : evs) {
    if (n == name) out.push_back(p);
  }
  return out;
}

std::vector<std::string> names_without_snapshots(const std::vector<std::pair<std::string, Json>>& evs) {
  std::vector<std::string> out;
  for (const auto& [n, p] : evs) {
    if (n != "qn://snapshot") out.push_back(n);
  }
  return out;
}

TEST(WatcherScenario, EventLogTailing) {
  Workspace ws;
  write_file(ws.log(), "{\"at\":\"old\",\"kind\":\"present\"}\n{\"kind\":\"present\"}\n");
  fs::create_directories(ws.root / "bus/tasks");
  Driver d(ws.env());
  start(d);

  // Three lines within a few milliseconds: one batch, three events in file order, one snapshot.
  auto from = d.mark();
  for (int i = 1; i <= 3; ++i) append_file(ws.log(), "{\"kind\":\"k\",\"n\":" + std::to_string(i) + "}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 3, from)) << d.err();
  ASSERT_TRUE(d.wait_events("qn://snapshot", 1, from));
  d.settle();
  auto evs = d.events(from);
  std::vector<Json> bus;
  std::size_t snapshots = 0;
  for (const auto& [n, p] : evs) {
    if (n == "qn://bus-event") bus.push_back(p);
    if (n == "qn://snapshot") ++snapshots;
  }
  ASSERT_EQ(bus.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bus[i]["n"], i + 1);
  EXPECT_EQ(snapshots, 1u);
  for (const auto& l : d.lines()) {
    if (l.contains("event") && l["event"] == "qn://bus-event") {
      EXPECT_NE(l["payload"].value("kind", ""), "present");
    }
  }

  // A blank line pushes nothing but counts; a long bad line is previewed by characters.
  from = d.mark();
  std::string bad = "{";
  for (int i = 0; i < 199; ++i) bad += "\u00e9";
  append_file(ws.log(), "  \n" + bad + "\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 1, from));
  d.settle();
  evs = d.events(from);
  ASSERT_EQ(names_without_snapshots(evs), std::vector<std::string>{"qn://bus-event"});
  const Json m = payloads_of(evs, "qn://bus-event").front();
  EXPECT_EQ(m["kind"], "__desk_malformed_event_line");
  EXPECT_EQ(m["line_offset"], 1);
  const std::string preview = m["line_preview"];
  EXPECT_EQ(preview, bad.substr(0, 1 + 159 * 2));

  // A line written in two pieces, a flush apart, is one event.
  from = d.mark();
  append_file(ws.log(), "{\"kind\":\"to");
  std::this_thread::sleep_for(500ms);
  append_file(ws.log(), "rn\"}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 1, from));
  d.settle();
  evs = d.events(from);
  ASSERT_EQ(names_without_snapshots(evs), std::vector<std::string>{"qn://bus-event"});
  EXPECT_EQ(payloads_of(evs, "qn://bus-event"), std::vector<Json>{Json::parse(R"({"kind":"torn"})")});

  // Truncated, then written again: read from the first byte.
  from = d.mark();
  fs::resize_file(ws.log(), 0);
  d.settle();
  append_file(ws.log(), "{\"kind\":\"after-truncate\"}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 1, from));

  // Replaced by a rename: the new file is read whole, even at the same length.
  d.settle();
  from = d.mark();
  write_file(ws.root / "bus/events.next", "{\"kind\":\"replaced\",\"x\":1}\n");
  fs::rename(ws.root / "bus/events.next", ws.log());
  ASSERT_TRUE(d.wait_events("qn://bus-event", 1, from));
  d.settle();
  bus.clear();
  for (const auto& [n, p] : d.events(from)) {
    if (n == "qn://bus-event") bus.push_back(p);
  }
  EXPECT_EQ(bus, std::vector<Json>{Json::parse(R"({"kind":"replaced","x":1})")});
}

TEST(WatcherScenario, TaskAndLifecyclePushes) {
  Workspace ws;
  write_file(ws.log(), "");
  fs::create_directories(ws.root / "bus/tasks");
  write_file(ws.root / "lifecycle/status.json", R"({"tick_count":7,"last_tick":"T"})");
  write_file(ws.root / "lifecycle/rust-lm.heartbeat", R"({"tick_count":9,"last_tick_at":"H"})");
  Driver d(ws.env());
  start(d);

  // One flush, pushed in order: the log's lines, tasks by path (changed here in reverse),
  // one lifecycle tick, then the snapshot.
  auto from = d.mark();
  append_file(ws.log(), "{\"kind\":\"first\"}\n");
  write_file(ws.root / "bus/tasks/c.json", R"({"id":"C","status":"open"})");
  write_file(ws.root / "bus/tasks/b.json", R"({"id":"B"})");
  write_file(ws.root / "bus/tasks/a.json", "not json");
  write_file(ws.root / "lifecycle/status.json", R"({"tick_count":7,"last_tick":"T2"})");
  ASSERT_TRUE(d.wait_events("qn://lifecycle-tick", 1, from));
  ASSERT_TRUE(d.wait_events("qn://snapshot", 1, from));
  d.settle();
  auto evs = d.events(from);
  EXPECT_EQ(names_without_snapshots(evs),
            (std::vector<std::string>{"qn://bus-event", "qn://task-changed", "qn://task-changed",
                                      "qn://task-changed", "qn://lifecycle-tick"}));
  EXPECT_EQ(evs.back().first, "qn://snapshot");
  std::vector<Json> tasks;
  Json tick;
  for (const auto& [n, p] : evs) {
    if (n == "qn://task-changed") tasks.push_back(p);
    if (n == "qn://lifecycle-tick") tick = p;
  }
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["id"], "a");
  EXPECT_EQ(tasks[0]["missing"], true);
  EXPECT_EQ(tasks[1]["id"], "B");
  EXPECT_FALSE(tasks[1].contains("missing"));
  EXPECT_EQ(tasks[2]["status"], "open");
  EXPECT_EQ(tick["tickCount"], 7);  // status.json before the heartbeat
  EXPECT_EQ(tick["lastTick"], "T2");

  // The heartbeat's age decides whether the manager is alive: 30 s yes, 31 s no.
  for (long age : {30L, 31L}) {
    from = d.mark();
    set_mtime_ago(ws.root / "lifecycle/rust-lm.heartbeat", age);
    ASSERT_TRUE(d.wait_events("qn://lifecycle-tick", 1, from)) << age;
    d.settle();
    for (const auto& [n, p] : d.events(from)) {
      if (n != "qn://lifecycle-tick") continue;
      EXPECT_EQ(p["heartbeatAgeSec"], age);
      EXPECT_EQ(p["managerAlive"], age == 30);
    }
  }

  // A change under logs pushes only a snapshot.
  fs::create_directories(ws.root / "logs");
  d.settle();
  from = d.mark();
  write_file(ws.root / "logs/agent.log", "x");
  ASSERT_TRUE(d.wait_events("qn://snapshot", 1, from));
  d.settle();
  EXPECT_TRUE(names_without_snapshots(d.events(from)).empty());
}

TEST(WatcherScenario, FoldersCreatedLaterAreArmed) {
  Workspace ws;  // an empty root: only the root itself can be watched
  Driver d(ws.env());
  start(d);
  fs::create_directories(ws.root / "bus");
  d.settle();
  auto from = d.mark();
  // The log did not exist at start, so its every line is new.
  write_file(ws.log(), "{\"kind\":\"one\"}\n{\"kind\":\"two\"}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 2, from)) << d.err();
  fs::create_directories(ws.root / "bus/tasks");
  d.settle();
  from = d.mark();
  write_file(ws.root / "bus/tasks/t-1.json", R"({"status":"done"})");
  ASSERT_TRUE(d.wait_events("qn://task-changed", 1, from));
  EXPECT_EQ(payloads_of(d.events(from), "qn://task-changed").front()["id"], "t-1");

  // A task folder removed and made again (a run reset) is still watched.
  fs::remove_all(ws.root / "bus/tasks");
  d.settle();
  fs::create_directories(ws.root / "bus/tasks");
  d.settle();
  from = d.mark();
  write_file(ws.root / "bus/tasks/t-2.json", R"({"status":"open"})");
  ASSERT_TRUE(d.wait_events("qn://task-changed", 1, from));
  EXPECT_EQ(payloads_of(d.events(from), "qn://task-changed").front()["id"], "t-2");
}

// What the agents' programs or a broken disk can leave in the log: a line already being
// written when the watcher starts, longer than any one read; a log replaced twice within one
// collection window (the second file then usually gets the inode number of the first); a log
// that grows by a vast hole. Each is pushed as it is and the watcher goes on.
TEST(WatcherScenario, HardCasesOfTheEventLog) {
  Workspace ws;
  const std::string long_text(100 * 1024, 'w');
  write_file(ws.log(), "{\"kind\":\"present\"}\n{\"kind\":\"long\",\"text\":\"" + long_text);
  Driver d(ws.env());
  start(d);

  auto from = d.mark();
  append_file(ws.log(), "\"}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 1, from)) << d.err();
  d.settle();
  auto bus = payloads_of(d.events(from), "qn://bus-event");
  ASSERT_EQ(bus.size(), 1u);
  // Compared without printing: a failure would otherwise print the whole line.
  EXPECT_TRUE(bus[0] == (Json{{"kind", "long"}, {"text", long_text}})) << bus[0].dump().substr(0, 300);

  from = d.mark();
  write_file(ws.root / "bus/events.b", "{\"kind\":\"b\"}\n");
  fs::rename(ws.root / "bus/events.b", ws.log());
  write_file(ws.root / "bus/events.c", "{\"kind\":\"c\",\"n\":1}\n{\"kind\":\"c\",\"n\":2}\n");
  fs::rename(ws.root / "bus/events.c", ws.log());
  ASSERT_TRUE(d.wait_events("qn://bus-event", 2, from)) << d.err();
  d.settle();
  bus.clear();
  for (const auto& p : payloads_of(d.events(from), "qn://bus-event")) {
    if (p.value("kind", "") != "b") bus.push_back(p);  // b may or may not have been read
  }
  EXPECT_EQ(bus, (std::vector<Json>{{{"kind", "c"}, {"n", 1}}, {{"kind", "c"}, {"n", 2}}}));

  from = d.mark();
  fs::resize_file(ws.log(), fs::file_size(ws.log()) + (std::uint64_t{64} << 30));
  append_file(ws.log(), "\n{\"kind\":\"after-hole\"}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 2, from)) << d.err();
  d.settle();
  bus = payloads_of(d.events(from), "qn://bus-event");
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_EQ(bus[0]["kind"], "__desk_malformed_event_line");
  EXPECT_EQ(bus[1], (Json{{"kind", "after-hole"}}));
  from = d.mark();
  append_file(ws.log(), "{\"kind\":\"still-going\"}\n");
  ASSERT_TRUE(d.wait_events("qn://bus-event", 1, from)) << d.err();
}

// A child kept running for the length of a test, stopped with SIGTERM and reaped at the end.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    quarnel_platform::process::StartSpec spec;
    spec.argv = std::move(argv);
    spec.in = quarnel_platform::process::Stdio::Inherit;
    if (auto c = quarnel_platform::process::start(spec)) child_ = std::move(c).value();
  }
  ~Background() {
    if (!child_.signal(SIGTERM)) return;
    reap_within(child_, 20s);
  }
  bool running() { return child_.pid() > 0 && !child_.wait_for(0ms); }

 private:
  Child child_;
};

// The window's close, as desk-driver's end of input: under a workspace that keeps changing,
// with pushes and snapshots in flight, the back end stops its watcher and exits cleanly (the
// driver's destructor checks the status and that no sanitizer spoke). Commands are answered
// while the pushes go on.
TEST(WatcherScenario, StopsCleanlyUnderALiveWorkspace) {
  Workspace ws;
  TempDir home;
  Background sim({WORKSPACE_SIM_BIN, "--project", ws.project.path().string(), "--state",
                  ws.root.path().string(), "--home", home.path().string(), "--tasks", "200", "--events",
                  "200", "--live", "100"});
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (!fs::exists(ws.log()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(ws.log()));
  ASSERT_TRUE(sim.running());
  auto env = ws.env();
  env["HOME"] = home.path().string();
  {
    Driver d(env);
    d.send(R"({"setup":true})");  // no settling: this workspace never goes quiet
    ASSERT_TRUE(d.wait_events("qn://snapshot", 1, 0)) << d.err();
    const auto from = d.mark();
    ASSERT_TRUE(d.wait_events("qn://bus-event", 20, from)) << d.err();
    ASSERT_TRUE(d.wait_events("qn://task-changed", 1, from)) << d.err();
    d.send(R"({"id":1,"cmd":"qn_snapshot","args":{}})");
    ASSERT_TRUE(d.wait([](const std::vector<Json>& ls) {
      for (const auto& l : ls) {
        if (l.contains("id") && l["id"] == 1) return l.contains("ok");
      }
      return false;
    })) << d.err();
    ASSERT_TRUE(d.wait_events("qn://snapshot", 2, from)) << d.err();
    d.close_input();
  }
  EXPECT_TRUE(sim.running());
}

TEST(WatcherScenario, UnresolvableRootStopsTheWatcherOnly) {
  Workspace ws;
  auto env = ws.env();
  env["QUARNEL_STATE_ROOT_OVERRIDE"] = "/tmp";  // refused as a state root
  Driver d(env);
  d.send(R"({"setup":true})");
  const std::string prefix = "[quarnel-desk] file watcher stopped: workspace state root unavailable: ";
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (d.err().find(prefix) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string err = d.err();
  const auto at = err.find(prefix);
  ASSERT_NE(at, std::string::npos) << err;
  const auto eol = err.find('\n', at);
  ASSERT_NE(eol, std::string::npos);
  EXPECT_GT(eol, at + prefix.size());  // the state root's own message follows
  d.settle();
  EXPECT_EQ(Driver::count(d.lines(), "qn://snapshot", 0), 0u);
}

}  // namespace

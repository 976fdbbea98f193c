#include "desk/src/watcher/batcher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "desk/src/watcher/test_util.hpp"

namespace quarnel_desk::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notifier::Mode;
using notifier::Notification;
using quarnel_base::Json;
using testing::append_file;
using testing::Pushed;
using testing::TempDir;
using testing::write_file;
using Clock = WatcherLoop::Clock;

// The loop's world, recorded: registered watches, pushes (a snapshot spawn shows as an event
// named "spawn-snapshot"), standard-error lines.
struct FakeWorld {
  std::vector<std::pair<fs::path, Mode>> watches;
  std::map<fs::path, std::string> refuse;  // registrations that fail, with the error they fail with
  std::vector<Pushed> pushed;
  std::vector<std::string> log;
  int retries = 0;        // asks to arm failed folder watches again
  int throw_on_emit = 0;  // the next this many pushes fail

  WatcherIo io() {
    WatcherIo io;
    io.watch = [this](const fs::path& p, Mode m) -> quarnel_base::Result<quarnel_base::Done> {
      if (auto it = refuse.find(p); it != refuse.end()) return quarnel_base::Err{it->second};
      watches.emplace_back(p, m);
      return quarnel_base::Done{};
    };
    io.emit = [this](std::string_view e, const Json& j) {
      if (throw_on_emit > 0 && throw_on_emit--) throw std::bad_alloc();
      pushed.push_back({std::string(e), j});
    };
    io.spawn_snapshot = [this] { pushed.push_back({"spawn-snapshot", nullptr}); };
    io.log = [this](const std::string& line) { log.push_back(line); };
    io.retry_failed_watches = [this] { ++retries; };
    return io;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& p : pushed) n.push_back(p.event);
    return n;
  }
};

Notification event(std::initializer_list<fs::path> paths) { return {Notification::Kind::Event, paths, {}}; }

struct LoopTest : ::testing::Test {
  TempDir root;
  FakeWorld world;
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  std::unique_ptr<WatcherLoop> loop;

  void start() {
    loop = std::make_unique<WatcherLoop>(root.path(), world.io());
    loop->start(t0);
  }
};

TEST_F(LoopTest, StartTakesTheLogsEndArmsAndPushesOneSnapshot) {
  write_file(root / "bus/events.jsonl", "{\"old\":1}\n");
  start();
  EXPECT_EQ(loop->events_offset(), 10u);
  EXPECT_EQ(world.names(), std::vector<std::string>{"spawn-snapshot"});
  EXPECT_FALSE(world.watches.empty());
}

TEST_F(LoopTest, OneFlushPushesInOrderAfterAFixedWindow) {
  write_file(root / "bus/events.jsonl", "{\"old\":1}\n");
  fs::create_directories(root / "bus/tasks");
  start();
  world.pushed.clear();

  append_file(root / "bus/events.jsonl", "{\"n\":1}\n\n{\"n\":2}\n");
  write_file(root / "bus/tasks/b.json", R"({"status":"open"})");
  write_file(root / "bus/tasks/a.json", R"({"status":"done"})");
  write_file(root / "lifecycle/status.json", R"({"tick_count":4})");

  loop->on_notification(event({root / "bus/tasks/b.json", root / "bus/events.jsonl"}), t0);
  EXPECT_EQ(loop->deadline(), t0 + 120ms);
  EXPECT_EQ(loop->wait_budget(t0 + 20ms), 100ms);
  // Later changes join the batch without moving its deadline.
  loop->on_notification(event({root / "bus/tasks/a.json", root / "bus/tasks/b.json"}), t0 + 100ms);
  loop->on_notification(event({root / "lifecycle/status.json", root / "lifecycle/status.json"}), t0 + 110ms);
  EXPECT_EQ(loop->deadline(), t0 + 120ms);

  loop->tick(t0 + 119ms);
  EXPECT_TRUE(world.pushed.empty());
  loop->tick(t0 + 120ms);
  EXPECT_EQ(world.names(),
            (std::vector<std::string>{"qn://bus-event", "qn://bus-event", "qn://task-changed",
                                      "qn://task-changed", "qn://lifecycle-tick", "spawn-snapshot"}));
  EXPECT_EQ(world.pushed[0].payload, Json::parse(R"({"n":1})"));
  EXPECT_EQ(world.pushed[1].payload, Json::parse(R"({"n":2})"));
  EXPECT_EQ(world.pushed[2].payload["id"], "a");
  EXPECT_EQ(world.pushed[3].payload["id"], "b");
  EXPECT_EQ(world.pushed[4].payload["tickCount"], 4);
  EXPECT_FALSE(loop->deadline());
  EXPECT_FALSE(loop->pending().any);

  // The next change opens a new batch of its own.
  world.pushed.clear();
  loop->on_notification(event({root / "logs/agent.log"}), t0 + 130ms);
  EXPECT_EQ(loop->deadline(), t0 + 250ms);
  loop->tick(t0 + 260ms);
  EXPECT_EQ(world.names(), std::vector<std::string>{"spawn-snapshot"});
}

TEST_F(LoopTest, WhatEachKindOfChangePushes) {
  struct Case {
    const char* path;
    std::vector<std::string> pushes;  // empty: no window opens
  };
  const Case cases[] = {
      {"bus/tasks/t.json.tmp", {"spawn-snapshot"}},
      {"logs/x/y.log", {"spawn-snapshot"}},
      {"lifecycle/pids/a.pid", {"qn://lifecycle-tick", "spawn-snapshot"}},
      {"bus/tasks/gone.json", {"qn://task-changed", "spawn-snapshot"}},
      {"bus/events.jsonl", {"spawn-snapshot"}},  // the log changed but holds no new line
      {"README.md", {}},
      {"lifecycle/other", {}},
  };
  start();
  auto now = t0;
  for (const auto& c : cases) {
    world.pushed.clear();
    loop->on_notification(event({root / c.path}), now);
    EXPECT_EQ(loop->deadline().has_value(), !c.pushes.empty()) << c.path;
    now += 1s;
    loop->tick(now);
    EXPECT_EQ(world.names(), c.pushes) << c.path;
  }
}

TEST_F(LoopTest, WaitNeverExceedsHalfASecondNorTheDeadline) {
  start();
  EXPECT_EQ(loop->wait_budget(t0), 500ms);
  loop->on_notification(event({root / "logs/a"}), t0);
  EXPECT_EQ(loop->wait_budget(t0), 120ms);
  EXPECT_EQ(loop->wait_budget(t0 + 200ms), Clock::duration::zero());
}

TEST_F(LoopTest, BurstOfOneSecondGivesAboutEightFlushes) {
  start();
  world.pushed.clear();
  for (auto t = t0; t < t0 + 1s; t += 5ms) {
    loop->tick(t);
    loop->on_notification(event({root / "logs/busy.log"}), t);
  }
  loop->tick(t0 + 2s);
  const auto flushes = world.pushed.size();
  EXPECT_GE(flushes, 8u);
  EXPECT_LE(flushes, 9u);
}

// Watches that failed are tried again on the timer; arming a path that appears later is the
// notifier's, so the loop asks for no watch of its own after the start.
TEST_F(LoopTest, RetriesFailedWatchesOnTheTimerOnly) {
  start();
  const auto before = world.watches.size();
  fs::create_directories(root / "logs");
  loop->tick(t0 + 4900ms);
  EXPECT_EQ(world.retries, 0);
  loop->tick(t0 + 5s);
  // Folders inside recursive watches whose own watch failed are tried again on the timer.
  EXPECT_EQ(world.retries, 1);
  loop->tick(t0 + 10s);
  EXPECT_EQ(world.retries, 2);

  loop->on_notification(event({root / "unrelated"}), t0 + 5100ms);
  EXPECT_EQ(world.watches.size(), before);
  EXPECT_FALSE(loop->deadline());
}

TEST_F(LoopTest, OverflowTreatsEverythingAsChanged) {
  fs::create_directories(root / "bus/tasks/sub");
  write_file(root / "bus/tasks/z.json", "{}");
  write_file(root / "bus/tasks/sub/a.json", "{}");
  write_file(root / "bus/tasks/notes.txt", "");
  start();
  world.pushed.clear();
  loop->on_notification({Notification::Kind::Overflow, {}, {}}, t0);
  loop->tick(t0 + 120ms);
  EXPECT_EQ(world.names(), (std::vector<std::string>{"qn://task-changed", "qn://task-changed",
                                                     "qn://lifecycle-tick", "spawn-snapshot"}));
  EXPECT_EQ(world.pushed[0].payload["id"], "a");
  EXPECT_EQ(world.pushed[1].payload["id"], "z");
}

// A flush that throws (a failed allocation, say) is written once to standard error and the
// loop goes on: the next change is pushed as usual.
TEST_F(LoopTest, AFailingFlushIsReportedOnceAndTheLoopGoesOn) {
  write_file(root / "bus/events.jsonl", "");
  start();
  world.pushed.clear();
  world.throw_on_emit = 1;
  append_file(root / "bus/events.jsonl", "{\"n\":1}\n");
  loop->on_notification(event({root / "bus/events.jsonl"}), t0);
  EXPECT_NO_THROW(loop->tick(t0 + 120ms));
  ASSERT_EQ(world.log.size(), 1u);
  EXPECT_EQ(world.log[0].rfind("[quarnel-desk] ", 0), 0u) << world.log[0];
  EXPECT_FALSE(loop->deadline());

  world.pushed.clear();
  append_file(root / "bus/events.jsonl", "{\"n\":2}\n");
  loop->on_notification(event({root / "bus/events.jsonl"}), t0 + 200ms);
  loop->tick(t0 + 320ms);
  EXPECT_EQ(world.names(), (std::vector<std::string>{"qn://bus-event", "spawn-snapshot"}));
  EXPECT_EQ(world.pushed[0].payload, (Json{{"n", 2}}));
  EXPECT_EQ(world.log.size(), 1u);
}

// The start asks for a watch of every target, whether it exists or not; one that cannot be set
// writes its failure once (the notifier tries it again and says when the failure changes).
TEST_F(LoopTest, StartAsksForEveryTargetAndReportsAWatchThatCannotBeSet) {
  fs::create_directories(root / "logs");
  const std::string line = "[quarnel-desk] watch failed for " + (root / "logs").string() + ": ";
  world.refuse[root / "logs"] = "No space left on device";
  start();
  for (int i = 0; i < 50; ++i) loop->on_notification(event({root / "logs/a.log"}), t0 + i * 1ms);
  loop->tick(t0 + 5s);
  EXPECT_EQ(world.log, std::vector<std::string>{line + "No space left on device"});
  EXPECT_EQ(world.watches, (std::vector<std::pair<fs::path, Mode>>{
                               {root / "bus/events.jsonl", Mode::NonRecursive},
                               {root / "bus/tasks", Mode::Recursive},
                               {root / "lifecycle/status.json", Mode::NonRecursive},
                               {root / "lifecycle/rust-lm.heartbeat", Mode::NonRecursive},
                               {root / "lifecycle/pids", Mode::Recursive},
                           }));
}

TEST_F(LoopTest, NotifierErrorIsLoggedAndOpensNoWindow) {
  start();
  loop->on_notification({Notification::Kind::Error, {}, "read: Bad file descriptor"}, t0);
  EXPECT_EQ(world.log,
            std::vector<std::string>{"[quarnel-desk] notify event error: read: Bad file descriptor"});
  EXPECT_FALSE(loop->deadline());
}

}  // namespace
}  // namespace quarnel_desk::watcher

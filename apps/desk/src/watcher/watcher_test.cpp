#include "desk/src/watcher/watcher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desk/src/watcher/test_util.hpp"

namespace quarnel_desk::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notifier::Mode;
using notifier::Notification;
using quarnel_core::Json;
using testing::append_file;
using testing::TempDir;
using testing::write_file;
using Clock = WatcherLoop::Clock;

struct Pushed {
  std::string event;
  Json payload;
};

// The loop's world, recorded: registered watches, pushes (a snapshot spawn shows as an event
// named "spawn-snapshot"), standard-error lines.
struct FakeWorld {
  std::vector<std::pair<fs::path, Mode>> watches;
  std::set<fs::path> refuse;  // registrations that fail
  std::vector<Pushed> pushed;
  std::vector<std::string> log;

  WatcherIo io() {
    WatcherIo io;
    io.watch = [this](const fs::path& p, Mode m) -> std::optional<std::string> {
      if (refuse.count(p)) return "No space left on device";
      watches.emplace_back(p, m);
      return std::nullopt;
    };
    io.emit = [this](std::string_view e, const Json& j) { pushed.push_back({std::string(e), j}); };
    io.spawn_snapshot = [this] { pushed.push_back({"spawn-snapshot", nullptr}); };
    io.log = [this](const std::string& line) { log.push_back(line); };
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

TEST_F(LoopTest, RearmsOnTheTimerAndAfterEveryEvent) {
  start();
  const auto before = world.watches.size();
  fs::create_directories(root / "logs");
  loop->tick(t0 + 4900ms);
  EXPECT_EQ(world.watches.size(), before);
  loop->tick(t0 + 5s);
  ASSERT_EQ(world.watches.size(), before + 1);
  EXPECT_EQ(world.watches.back(), std::make_pair(root / "logs", Mode::Recursive));

  fs::create_directories(root / "lifecycle/pids");
  loop->on_notification(event({root / "unrelated"}), t0 + 5100ms);  // ignored path, still re-arms
  EXPECT_EQ(world.watches.back(), std::make_pair(root / "lifecycle/pids", Mode::Recursive));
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

TEST_F(LoopTest, NotifierErrorIsLoggedAndOpensNoWindow) {
  start();
  loop->on_notification({Notification::Kind::Error, {}, "read: Bad file descriptor"}, t0);
  EXPECT_EQ(world.log,
            std::vector<std::string>{"[quarnel-desk] notify event error: read: Bad file descriptor"});
  EXPECT_FALSE(loop->deadline());
}

struct ArmCase {
  std::vector<const char*> dirs, files;  // what exists under the root
  std::vector<std::pair<const char*, Mode>> want;
};

TEST(RefreshWatches, TargetsOrTheirNearestAncestor) {
  const ArmCase cases[] = {
      {{}, {}, {{"", Mode::NonRecursive}}},
      {{"bus"}, {}, {{"bus", Mode::NonRecursive}, {"", Mode::NonRecursive}}},
      {{"bus"},
       {"bus/events.jsonl"},
       {{"bus/events.jsonl", Mode::NonRecursive}, {"bus", Mode::Recursive}, {"", Mode::NonRecursive}}},
      {{"bus/tasks", "lifecycle", "logs"},
       {"bus/events.jsonl", "lifecycle/status.json"},
       {{"bus/events.jsonl", Mode::NonRecursive},
        {"bus/tasks", Mode::Recursive},
        {"lifecycle/status.json", Mode::NonRecursive},
        {"lifecycle", Mode::NonRecursive},
        {"logs", Mode::Recursive}}},
      {{"bus/tasks", "lifecycle/pids", "logs"},
       {"bus/events.jsonl", "lifecycle/status.json", "lifecycle/rust-lm.heartbeat"},
       {{"bus/events.jsonl", Mode::NonRecursive},
        {"bus/tasks", Mode::Recursive},
        {"lifecycle/status.json", Mode::NonRecursive},
        {"lifecycle/rust-lm.heartbeat", Mode::NonRecursive},
        {"lifecycle/pids", Mode::Recursive},
        {"logs", Mode::Recursive}}},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (auto d : c.dirs) fs::create_directories(root / d);
    for (auto f : c.files) write_file(root / f, "");
    FakeWorld world;
    std::set<fs::path> watched;
    refresh_watches(world.io().watch, root.path(), watched, world.io().log);
    std::vector<std::pair<fs::path, Mode>> want;
    for (auto [rel, mode] : c.want) want.emplace_back(*rel ? root / rel : root.path(), mode);
    EXPECT_EQ(world.watches, want) << c.want.front().first;
    // A second refresh with nothing new registers nothing.
    world.watches.clear();
    refresh_watches(world.io().watch, root.path(), watched, world.io().log);
    EXPECT_TRUE(world.watches.empty());
  }

  // A root named with a trailing separator is still armed itself, in the mode a root gets.
  {
    TempDir root;
    fs::create_directories(root / "bus");
    FakeWorld world;
    std::set<fs::path> watched;
    refresh_watches(world.io().watch, root.path().string() + "/", watched, world.io().log);
    EXPECT_EQ(world.watches, (std::vector<std::pair<fs::path, Mode>>{{root / "bus", Mode::NonRecursive},
                                                                     {root.path(), Mode::NonRecursive}}));
  }

  // A root that does not exist arms nothing.
  FakeWorld world;
  std::set<fs::path> watched;
  refresh_watches(world.io().watch, "/nonexistent-quarnel-root/ws", watched, world.io().log);
  EXPECT_TRUE(world.watches.empty());
}

TEST(RefreshWatches, FailedRegistrationIsLoggedAndRetried) {
  TempDir root;
  fs::create_directories(root / "logs");
  FakeWorld world;
  world.refuse.insert(root / "logs");
  std::set<fs::path> watched;
  auto io = world.io();
  refresh_watches(io.watch, root.path(), watched, io.log);
  ASSERT_EQ(world.log.size(), 1u);
  EXPECT_EQ(world.log[0],
            "[quarnel-desk] watch failed for " + (root / "logs").string() + ": No space left on device");
  EXPECT_FALSE(watched.count(root / "logs"));
  world.refuse.clear();
  refresh_watches(io.watch, root.path(), watched, io.log);
  EXPECT_EQ(world.watches.back(), std::make_pair(root / "logs", Mode::Recursive));
}

TEST(NotificationChannel, DeliversWhatWasSentBeforeClosing) {
  NotificationChannel ch;
  Notification out;
  EXPECT_EQ(ch.recv_for(1ms, out), NotificationChannel::Recv::Timeout);
  ch.send(event({"/a"}));
  ch.close();
  ch.send(event({"/b"}));
  ASSERT_EQ(ch.recv_for(1ms, out), NotificationChannel::Recv::Got);
  EXPECT_EQ(out.paths, std::vector<fs::path>{"/a"});
  EXPECT_EQ(ch.recv_for(1ms, out), NotificationChannel::Recv::Closed);
}

// The loop over the real notifier: a change on disk becomes pushes on the loop's thread.
TEST(RunWatcherAt, PushesAppendedLinesOverARealNotifier) {
  TempDir root;
  write_file(root / "bus/events.jsonl", "{\"old\":true}\n");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Pushed> pushed;
  WatcherIo io;
  io.emit = [&](std::string_view e, const Json& j) {
    std::lock_guard lock(mu);
    pushed.push_back({std::string(e), j});
    cv.notify_all();
  };
  io.spawn_snapshot = [&] { io.emit("spawn-snapshot", nullptr); };
  io.log = [](const std::string&) {};
  std::atomic<bool> stop{false};
  std::optional<std::string> result = "not run";
  std::thread t([&] { result = run_watcher_at(root.path(), io, &stop); });
  auto wait_for_count = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pushed.size() >= n; });
  };
  ASSERT_TRUE(wait_for_count(1));
  // The directory tree appears after start: bus/tasks is armed when its creation is seen.
  fs::create_directories(root / "bus/tasks");
  std::this_thread::sleep_for(300ms);
  append_file(root / "bus/events.jsonl", "{\"n\":1}\n{\"n\":2}\n");
  write_file(root / "bus/tasks/t1.json", R"({"id":"t1"})");
  ASSERT_TRUE(wait_for_count(5));
  std::this_thread::sleep_for(200ms);
  stop = true;
  t.join();
  EXPECT_EQ(result, std::nullopt);
  std::vector<std::string> names;
  for (auto& p : pushed) names.push_back(p.event);
  // The directory's creation may have opened a batch of its own.
  std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"qn://bus-event", "qn://bus-event", "qn://task-changed",
                                            "spawn-snapshot"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "qn://bus-event"), 2);
}

}  // namespace
}  // namespace quarnel_desk::watcher

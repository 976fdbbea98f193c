#include "desk/src/watcher/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#include "desk/src/testing/fake_app.hpp"
#include "desk/src/testing/scoped_env.hpp"
#include "desk/src/watcher/test_util.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_desk::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notifier::Mode;
using notifier::Notification;
using quarnel_base::Json;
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

TEST_F(LoopTest, RearmsOnTheTimerAndAfterEveryEvent) {
  start();
  const auto before = world.watches.size();
  fs::create_directories(root / "logs");
  loop->tick(t0 + 4900ms);
  EXPECT_EQ(world.watches.size(), before);
  EXPECT_EQ(world.retries, 0);
  loop->tick(t0 + 5s);
  ASSERT_EQ(world.watches.size(), before + 1);
  EXPECT_EQ(world.watches.back(), std::make_pair(root / "logs", Mode::Recursive));
  // Folders inside recursive watches whose own watch failed are tried again on the timer.
  EXPECT_EQ(world.retries, 1);
  loop->tick(t0 + 10s);
  EXPECT_EQ(world.retries, 2);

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

// The watches are refreshed after every notification; a watch that cannot be set writes its
// failure once, and again only when the failure changes.
TEST_F(LoopTest, AWatchThatCannotBeSetIsReportedOncePerFailure) {
  fs::create_directories(root / "logs");
  const std::string line = "[quarnel-desk] watch failed for " + (root / "logs").string() + ": ";
  world.refuse[root / "logs"] = "No space left on device";
  start();
  for (int i = 0; i < 50; ++i) loop->on_notification(event({root / "logs/a.log"}), t0 + i * 1ms);
  loop->tick(t0 + 5s);
  EXPECT_EQ(world.log, std::vector<std::string>{line + "No space left on device"});

  world.refuse[root / "logs"] = "Permission denied";
  for (int i = 0; i < 5; ++i) loop->on_notification(event({root / "logs/a.log"}), t0 + 6s);
  EXPECT_EQ(world.log,
            (std::vector<std::string>{line + "No space left on device", line + "Permission denied"}));

  world.refuse.clear();
  loop->on_notification(event({root / "logs/a.log"}), t0 + 7s);
  EXPECT_EQ(world.watches.back(), std::make_pair(root / "logs", Mode::Recursive));
  EXPECT_EQ(world.log.size(), 2u);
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
  world.refuse[root / "logs"] = "No space left on device";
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
  LoopControl control;
  quarnel_base::Result<quarnel_base::Done> result = quarnel_base::Err{std::string("not run")};
  std::thread t([&] { result = run_watcher_at(root.path(), io, &control); });
  // Stopped and joined on every way out of the test, an early ASSERT's included.
  struct StopAndJoin {
    LoopControl& control;
    std::thread& thread;
    ~StopAndJoin() {
      control.request_stop();
      if (thread.joinable()) thread.join();
    }
  } stop_and_join{control, t};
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
  control.request_stop();
  t.join();
  EXPECT_TRUE(result) << result.error();
  std::vector<std::string> names;
  for (auto& p : pushed) names.push_back(p.event);
  // The directory's creation may have opened a batch of its own.
  std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"qn://bus-event", "qn://bus-event", "qn://task-changed",
                                            "spawn-snapshot"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "qn://bus-event"), 2);
}

// What a slow snapshot build saw, shared with the lane's thread (which may outlive a test
// that gives up on it).
struct SlowBuilds {
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;  // requests made so far
  int active = 0;    // builds running now
  int most_active = 0;
  std::vector<int> started;  // `requests` as each build started
  std::vector<int> pushed;   // the same, as each build pushed
  bool open = false;         // builds may finish

  void build() {
    std::unique_lock lock(mu);
    started.push_back(requests);
    most_active = std::max(most_active, ++active);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    pushed.push_back(started.back());
    --active;
    cv.notify_all();
  }
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
};

// One build at a time; requests made meanwhile give one more build, which covers them all;
// each push is newer than the one before it.
TEST(SnapshotLane, BuildsOneAtATimeAndInOrder) {
  auto b = std::make_shared<SlowBuilds>();
  std::vector<std::string> log;
  SnapshotLane lane([b] { b->build(); }, [&log](const std::string& l) { log.push_back(l); });
  auto request = [&] {
    {
      std::lock_guard lock(b->mu);
      ++b->requests;
    }
    lane.request();
  };
  request();
  ASSERT_TRUE(b->wait([&] { return b->started.size() == 1; }));
  for (int i = 0; i < 5; ++i) request();
  {
    std::lock_guard lock(b->mu);
    b->open = true;
  }
  b->cv.notify_all();
  ASSERT_TRUE(b->wait([&] { return b->pushed.size() == 2; }));
  EXPECT_TRUE(lane.stop(Clock::now() + 10s));
  std::lock_guard lock(b->mu);
  EXPECT_EQ(b->started, (std::vector<int>{1, 6}));
  EXPECT_EQ(b->pushed, (std::vector<int>{1, 6}));
  EXPECT_EQ(b->most_active, 1);
  EXPECT_TRUE(log.empty());
}

// Stopping starts nothing more and waits only until its deadline for a build in progress; a
// build that throws is reported and the lane goes on.
TEST(SnapshotLane, StopIsBoundedAndFailuresAreReported) {
  auto b = std::make_shared<SlowBuilds>();
  auto log = std::make_shared<std::vector<std::string>>();
  auto throws = std::make_shared<std::atomic<bool>>(true);
  SnapshotLane lane(
      [b, throws] {
        if (throws->exchange(false)) throw std::runtime_error("no memory");
        b->build();
      },
      [b, log](const std::string& l) {
        std::lock_guard lock(b->mu);
        log->push_back(l);
        b->cv.notify_all();
      });
  lane.request();
  ASSERT_TRUE(b->wait([&] { return !log->empty(); }));
  lane.request();
  ASSERT_TRUE(b->wait([&] { return b->started.size() == 1; }));
  {
    std::lock_guard lock(b->mu);
    EXPECT_EQ(*log, std::vector<std::string>{"[quarnel-desk] snapshot push failed: no memory"});
  }
  lane.request();
  EXPECT_FALSE(lane.stop(Clock::now() + 50ms));  // the build is still held
  {
    std::lock_guard lock(b->mu);
    b->open = true;
  }
  b->cv.notify_all();
  ASSERT_TRUE(b->wait([&] { return b->active == 0; }));
  std::lock_guard lock(b->mu);
  EXPECT_EQ(b->started.size(), 1u);  // the request made before the stop never ran
}

// A workspace state root for one test, and the application state of a project beside it.
struct PushWorkspace {
  TempDir root, project;
  quarnel_desk::testing::ScopedEnv env;
  PushWorkspace() {
    env.set("QUARNEL_STATE_ROOT_OVERRIDE", root.path().string());
    env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  }
  AppState state(const fs::path& bridge) const {
    return {std::make_shared<quarnel_core::CoreConfig>(quarnel_core::CoreConfig{project.path(), bridge, {}}),
            std::make_shared<quarnel_core::cache::Cache>()};
  }
};

// Twenty pushes in two seconds start each bridge probe once: the pushes share their probes,
// while each still reads the files afresh.
TEST(PushSnapshot, TwentyPushesStartEachProbeOnce) {
  PushWorkspace ws;
  const TempDir& root = ws.root;
  const TempDir& project = ws.project;
  write_file(root / "lifecycle/.statusline-cache", "ts=1\n");
  const fs::path bridge = project / "quarnel-bridge";
  write_file(bridge, "#!/bin/sh\necho \"$1\" >>\"$0.starts\"\nsleep 0.3\necho '{\"agent_backends\":{}}'\n");
  fs::permissions(bridge, fs::perms::owner_all);
  AppState state = ws.state(bridge);
  for (int i = 0; i < 20; ++i) {
    const Json doc = build_push_snapshot(state);
    ASSERT_TRUE(doc.contains("governance")) << doc.dump().substr(0, 300);
    std::this_thread::sleep_for(100ms);
  }
  const std::string starts = quarnel_base::read_text_file(project / "quarnel-bridge.starts").value_or("");
  auto lines = quarnel_base::split_lines(starts);
  std::sort(lines.begin(), lines.end());  // the two probes run at the same time
  EXPECT_EQ(lines, (std::vector<std::string_view>{"governance-metrics", "quota-balance"})) << starts;
  EXPECT_FALSE(state.cache->age("quota").has_value());  // the commands' cache is their own
}

// The running watcher pushes its snapshots from its own lane, never through the runtime that
// runs the user's commands, and stops for good.
TEST(FileWatcher, PushesFromItsOwnLaneAndStops) {
  PushWorkspace ws;
  const TempDir& root = ws.root;
  const TempDir& project = ws.project;
  write_file(root / "bus/events.jsonl", "");
  auto app = std::make_shared<quarnel_desk::testing::FakeApp>();
  AppState state = ws.state(project / "no-bridge");
  auto count = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& [e, p] : app->events()) n += e == name;
    return n;
  };
  auto wait_for = [&](const std::function<bool()>& pred) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (pred()) return true;
    }
    return pred();
  };
  auto watcher = start_file_watcher(app, state);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(wait_for([&] { return count("qn://snapshot") == 1; }));
  append_file(root / "bus/events.jsonl", "{\"n\":1}\n");
  ASSERT_TRUE(wait_for([&] { return count("qn://snapshot") == 2; }));
  EXPECT_EQ(count("qn://bus-event"), 1u);
  EXPECT_EQ(app->deferred_count(), 0u);

  EXPECT_TRUE(watcher->stop(Clock::now() + 10s));
  const auto after_stop = app->events().size();
  append_file(root / "bus/events.jsonl", "{\"n\":2}\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app->events().size(), after_stop);
}

}  // namespace
}  // namespace quarnel_desk::watcher

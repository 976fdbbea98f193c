#include "desk/src/watcher/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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
using notifier::Notification;
using quarnel_base::Json;
using testing::append_file;
using testing::Pushed;
using testing::TempDir;
using testing::write_file;
using Clock = WatcherLoop::Clock;

Notification event(std::initializer_list<fs::path> paths) { return {Notification::Kind::Event, paths, {}}; }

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

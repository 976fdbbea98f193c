#include "desk/src/commands/bridge_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarnel_desk::commands {
namespace {

using namespace std::chrono_literals;
using quarnel_base::Json;

// Bridge runs that wait for the test to let them go, counted; and a pool that gives each piece
// of work a thread of its own.
struct Bridge {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t running = 0, most = 0;
  std::map<std::string, int> runs;
  std::vector<std::thread> threads;
  std::map<std::string, std::vector<std::string>> answers;  // per asker's id: what it was told

  TierLookups::Run run() {
    return [this](const std::string& id) -> TierLookups::Report {
      std::unique_lock lock(mu);
      ++runs[id];
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
      --running;
      if (id == "throws") throw std::runtime_error("boom");
      if (id == "fails") return quarnel_base::Err{std::string("verify-mainline-tier exited with code 2: no")};
      return Json{{"report_of", id}};
    };
  }
  TierLookups::Spawn spawn() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(work));
    };
  }
  TierLookups::Answer answer(const std::string& asked) {
    return [this, asked](const TierLookups::Report& r) {
      std::lock_guard lock(mu);
      answers[asked].push_back(r ? r->dump() : "error: " + r.error());
      cv.notify_all();
    };
  }
  bool wait_running(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Joins every thread started so far, and those they started in turn.
  void join() {
    for (;;) {
      std::vector<std::thread> now;
      {
        std::lock_guard lock(mu);
        now.swap(threads);
      }
      if (now.empty()) return;
      for (auto& t : now) t.join();
    }
  }
};

TEST(TierLookups, IdenticalRequestsShareOneRunAndOnlyAFewRunAtOnce) {
  Bridge bridge;
  auto lookups = std::make_shared<TierLookups>(4);
  std::vector<std::string> asked;
  for (int i = 0; i < 10; ++i) asked.insert(asked.end(), {"ML-A", "ML-B"});
  for (const char* id : {"ML-C", "ML-D", "ML-E", "ML-F", "ML-G", "ML-H"}) asked.push_back(id);
  for (int i = 0; i < 10; ++i) asked.push_back("ML-H");
  for (const auto& id : asked) lookups->request(id, bridge.run(), bridge.spawn(), bridge.answer(id));

  ASSERT_TRUE(bridge.wait_running(4));
  {
    std::lock_guard lock(bridge.mu);
    EXPECT_EQ(bridge.runs.size(), 4u) << "the rest wait their turn";
    EXPECT_TRUE(bridge.answers.empty());
  }
  bridge.release();
  bridge.join();

  EXPECT_EQ(bridge.most, 4u);
  ASSERT_EQ(bridge.runs.size(), 8u);
  for (const auto& [id, n] : bridge.runs) EXPECT_EQ(n, 1) << id;
  for (const auto& [id, got] : bridge.answers) {
    const std::size_t times = static_cast<std::size_t>(std::count(asked.begin(), asked.end(), id));
    EXPECT_EQ(got, std::vector<std::string>(times, Json{{"report_of", id}}.dump())) << id;
  }

  // Asked again once answered, the id runs again: the records may have changed since.
  bridge.answers.clear();
  lookups->request("ML-A", bridge.run(), bridge.spawn(), bridge.answer("ML-A"));
  bridge.join();
  EXPECT_EQ(bridge.runs["ML-A"], 2);
  EXPECT_EQ(bridge.answers["ML-A"], (std::vector<std::string>{Json{{"report_of", "ML-A"}}.dump()}));
}

TEST(TierLookups, EveryAskerOfAFailedRunIsAnsweredAndTheNextRunsOn) {
  Bridge bridge;
  bridge.release();
  auto lookups = std::make_shared<TierLookups>(1);
  for (const char* id : {"throws", "throws", "fails", "ok"})
    lookups->request(id, bridge.run(), bridge.spawn(), bridge.answer(id));
  bridge.join();
  EXPECT_EQ(bridge.answers["throws"],
            std::vector<std::string>(2, "error: verify-mainline-tier run failed: boom"));
  EXPECT_EQ(bridge.answers["fails"],
            std::vector<std::string>{"error: verify-mainline-tier exited with code 2: no"});
  EXPECT_EQ(bridge.answers["ok"], (std::vector<std::string>{Json{{"report_of", "ok"}}.dump()}));

  // No thread to be had: the asker is told so rather than left waiting.
  std::vector<std::string> told;
  lookups->request(
      "ML-1", bridge.run(), [](std::function<void()>) { throw std::runtime_error("no thread"); },
      [&](const TierLookups::Report& r) { told.push_back(r ? r->dump() : r.error()); });
  EXPECT_EQ(told, std::vector<std::string>{"command qn_mainline_tier failed: no thread"});
}

// A key probe is asked for by every call of the backend-health strip. A call made while one
// probe runs waits for the next, which every call then waiting shares, so each answer comes from
// a probe started after its call; only one runs at a time.
TEST(KeyProbes, ACallSharesOnlyAProbeStillWaitingItsTurn) {
  Bridge bridge;
  auto probes = std::make_shared<KeyProbes>();
  int started = 0;
  const KeyProbes::Run run = [&](const std::string& key) -> KeyProbes::Report {
    std::unique_lock lock(bridge.mu);
    const int n = ++started;
    ++bridge.runs[key];
    bridge.most = std::max(bridge.most, ++bridge.running);
    bridge.cv.notify_all();
    bridge.cv.wait_for(lock, 10s, [&] { return bridge.open; });
    --bridge.running;
    backend_health::ProbeRun probe;
    probe.probes.push_back(n);
    return probe;
  };
  const auto answer = [&](const std::string& asker) {
    return [&bridge, asker](const KeyProbes::Report& r) {
      std::lock_guard lock(bridge.mu);
      bridge.answers[asker].push_back(r ? r->probes.dump() : "error: " + r.error());
    };
  };
  probes->request(KeyProbes::KEY, run, bridge.spawn(), answer("first"));
  ASSERT_TRUE(bridge.wait_running(1));
  for (const char* asker : {"second", "third", "fourth"})
    probes->request(KeyProbes::KEY, run, bridge.spawn(), answer(asker));
  bridge.release();
  bridge.join();

  EXPECT_EQ(started, 2);
  EXPECT_EQ(bridge.most, 1u);
  EXPECT_EQ(bridge.answers["first"], std::vector<std::string>{"[1]"});
  for (const char* asker : {"second", "third", "fourth"})
    EXPECT_EQ(bridge.answers[asker], std::vector<std::string>{"[2]"}) << asker;
}

}  // namespace
}  // namespace quarnel_desk::commands

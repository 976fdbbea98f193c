#include "desk/src/watcher/snapshot_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarnel_desk::watcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace quarnel_desk::watcher

#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quarnel_platform::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, WorkThatWaitsOnOtherWorkGetsThreadsUpToTheLimit) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(8);
    // Eight tasks that each wait for all eight: only eight threads at once can finish them.
    std::latch all_running(8);
    for (int i = 0; i < 8; ++i) {
      pool.post([&] {
        all_running.arrive_and_wait();
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 8);
}

TEST(ThreadPool, AFailingTaskLeavesThePoolWorkingAndQueuedWorkFinishesOnDestruction) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 100);
}

// A shell waits for the runtime before it tears down what tasks use: idle means nothing
// queued or running, and what a task captured is gone by then.
TEST(ThreadPool, WaitIdleSeesQueuedAndRunningWorkAndWhatItHeld) {
  ThreadPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  pool.post([&mu, &cv, &release, held = std::move(held)] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
  });
  pool.post([] {});
  EXPECT_FALSE(pool.wait_idle(std::chrono::steady_clock::now() + 20ms));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(watch.expired());
}

// The user's stop must not queue behind anything: with the tasks and the pool for blocking
// work all busy and more queued, urgent work still starts at once.
TEST(Runtime, UrgentWorkStartsWhileTheOtherPoolsAreFull) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return open; });
    }
  };
  auto gate = std::make_shared<Gate>();
  std::promise<void> started;
  auto ran = started.get_future();
  {
    Runtime rt;
    const std::size_t busy = Runtime::BLOCKING_THREADS + std::thread::hardware_concurrency() + 8;
    for (std::size_t i = 0; i < busy; ++i) {
      rt.spawn([gate] { gate->wait(); });
      rt.spawn_blocking([gate] { gate->wait(); });
    }
    rt.spawn_urgent([&started] { started.set_value(); });
    EXPECT_EQ(ran.wait_for(5s), std::future_status::ready);
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    EXPECT_TRUE(rt.wait_idle(std::chrono::steady_clock::now() + 30s));
  }
}

TEST(OwnedThread, JoinUntilJoinsABodyThatEndedAndLetsGoOfOneStillRunning) {
  OwnedThread quick("quick", [] {});
  EXPECT_TRUE(quick.join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(quick.join_until(std::chrono::steady_clock::now()));  // nothing left to join

  // The slow body owns what it touches, so letting it go is safe.
  auto gate = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    OwnedThread slow("slow", [gate, finished] {
      gate->wait();
      *finished = true;
    });
    EXPECT_FALSE(slow.join_until(std::chrono::steady_clock::now() + 20ms));
  }
  gate->count_down();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !*finished && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace quarnel_platform::runtime

#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>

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

}  // namespace
}  // namespace quarnel_platform::runtime

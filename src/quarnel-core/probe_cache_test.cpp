#include "quarnel-core/probe_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarnel_core::probe_cache {
namespace {

using namespace std::chrono_literals;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return open; });
  }
};

// Callers that ask while a probe runs wait for that run; its value then serves every caller
// for the time-to-live, and an expired value makes the probe run again.
TEST(ProbeCache, OneRunAtATimeAndItsValueForTheTimeToLive) {
  auto now = std::chrono::steady_clock::time_point(1000h);
  ProbeCache probes([&] { return now; });
  std::atomic<int> runs{0};
  Gate gate;
  auto probe = [&] {
    const int n = ++runs;
    gate.pass();
    return Json{{"run", n}};
  };
  std::vector<std::future<Json>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(probes.get("quota", 60s, probe));
  gate.release();
  // The first caller's future owns the run; the others are ready once it is.
  ASSERT_EQ(waiting[0].wait_for(10s), std::future_status::ready);
  for (auto& f : waiting) EXPECT_EQ(f.get(), (Json{{"run", 1}}));
  now += 59s;
  EXPECT_EQ(probes.get("quota", 60s, probe).get(), (Json{{"run", 1}}));
  EXPECT_EQ(probes.values().age("quota"), 59);
  EXPECT_EQ(probes.get("governance", 30s, probe).get(), (Json{{"run", 2}}));  // keys apart
  now += 1s;
  EXPECT_EQ(probes.get("quota", 60s, probe).get(), (Json{{"run", 3}}));
  EXPECT_EQ(runs, 3);
}

// A probe that throws reaches every waiter and leaves nothing stored, so the next caller
// runs it again.
TEST(ProbeCache, AThrowingProbeStoresNothing) {
  ProbeCache probes;
  Gate gate;
  std::atomic<int> runs{0};
  auto first = probes.get("kimi_bal", 60s, [&]() -> Json {
    ++runs;
    gate.pass();
    throw std::runtime_error("boom");
  });
  auto second = probes.get("kimi_bal", 60s, [&] {
    ++runs;
    return Json("not started");
  });
  gate.release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(probes.get("kimi_bal", 60s, [&] { return Json(++runs); }).get(), Json(2));
}

}  // namespace
}  // namespace quarnel_core::probe_cache

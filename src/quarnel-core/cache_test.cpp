/*
 * Drives Cache through a hand-set clock so ages are exact, and through a clock that throws once,
 * so each failure path inside the lock can be hit on demand.
 */
#include "quarnel-core/cache.hpp"

#include <gtest/gtest.h>

#include <new>
#include <utility>

namespace quarnel_core::cache {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The next reading throws, as an allocation under the cache's lock would.
  bool fail_next = false;
  // The returned cache's clock captures this, so the FakeClock must outlive it; exchange clears
  // the flag, so only the next reading throws.
  Cache make() {
    return Cache([this] {
      if (std::exchange(fail_next, false)) throw std::bad_alloc();
      return now;
    });
  }
};

TEST(Cache, HitsOnlyWhileStrictlyYoungerThanTheTimeToLive) {
  FakeClock clock;
  // Cache holds a mutex and cannot be moved, so this is built in place through guaranteed copy
  // elision.
  Cache cache = clock.make();
  cache.put("tasks", Json{{"n", 1}});
  clock.now += 2999ms;
  EXPECT_TRUE(cache.get("tasks", 3s));
  // At exactly 3000ms the age equals the time-to-live, and get misses because it needs age < ttl.
  clock.now += 1ms;
  EXPECT_FALSE(cache.get("tasks", 3s));
  // Still there for a caller that accepts older values.
  EXPECT_EQ(cache.get("tasks", 60s), (Json{{"n", 1}}));
  // A zero time-to-live always misses, since no age is below zero.
  EXPECT_FALSE(cache.get("tasks", 0s));
}

TEST(Cache, AgeInWholeSecondsCountsFromTheLastStore) {
  FakeClock clock;
  Cache cache = clock.make();
  EXPECT_EQ(cache.age("quota"), std::nullopt);
  cache.put("quota", 1);
  clock.now += 5s;
  cache.put("quota", 2);
  clock.now += 1900ms;
  // The second put restarted the age, and 1900ms truncates to 1 whole second.
  EXPECT_EQ(cache.age("quota"), 1);
  EXPECT_EQ(cache.get("quota", 10s), Json(2));
}

TEST(Cache, HandsOutIndependentCopies) {
  Cache cache;
  cache.put("bus", Json{{"k", "v"}});
  auto v = cache.get("bus", 10s);
  ASSERT_TRUE(v);
  (*v)["k"] = "changed";
  EXPECT_EQ(cache.get("bus", 10s), (Json{{"k", "v"}}));
  EXPECT_FALSE(Cache().get("bus", 10s));
}

TEST(Cache, OneFailedAllocationCostsOnlyItsOwnCall) {
  FakeClock clock;
  Cache cache = clock.make();
  cache.put("git", 1);

  clock.fail_next = true;
  EXPECT_EQ(cache.get("git", 10s), std::nullopt);
  EXPECT_EQ(cache.get("git", 10s), Json(1));

  clock.fail_next = true;
  cache.put("git", 2);  // dropped; the entry stored before stays
  EXPECT_EQ(cache.get("git", 10s), Json(1));
  cache.put("git", 3);
  EXPECT_EQ(cache.get("git", 10s), Json(3));

  clock.fail_next = true;
  EXPECT_EQ(cache.age("git"), std::nullopt);
  EXPECT_EQ(cache.age("git"), 0);
  cache.put("tokens", 4);
  EXPECT_EQ(cache.get("tokens", 10s), Json(4));
}

}  // namespace
}  // namespace quarnel_core::cache

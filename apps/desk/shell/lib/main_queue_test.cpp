#include "desk/shell/lib/main_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarnel_desk::shell {
namespace {

// Runs ctx until done() or a generous limit, so a lost item fails instead of hanging.
void run_until(GMainContext* ctx, const std::function<bool()>& done) {
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(ctx, TRUE);
}

TEST(MainQueue, KeepsEachThreadsOrderAndRunsNothingInline) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto queue = MainQueue::create(ctx);
  std::vector<std::pair<int, int>> seen;  // touched only on this (the main) thread
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) queue->post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_TRUE(seen.empty());
  run_until(ctx, [&] { return seen.size() == threads * per_thread; });
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
  std::vector<int> next(threads, 0);
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++) << "thread " << t;
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

TEST(MainQueue, WorkPostedWhileDrainingRunsAfterWhatWasAlreadyQueued) {
  GMainContext* ctx = g_main_context_new();
  auto queue = MainQueue::create(ctx);
  std::vector<std::string> seen;
  queue->post([&] {
    seen.push_back("a");
    queue->post([&] { seen.push_back("a-later"); });
  });
  queue->post([&] { seen.push_back("b"); });
  queue->post([] { throw std::runtime_error("one failing item"); });
  queue->post([&] { seen.push_back("c"); });
  run_until(ctx, [&] { return seen.size() == 4; });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "a-later"}));
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace quarnel_desk::shell

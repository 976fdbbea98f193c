#include "desk/shell/lib/main_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

#include "desk/shell/lib/page_wire.hpp"

namespace quarnel_desk::window_shell {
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

// A queue on a context of its own that records, in order, each evaluation ("s:" + its text)
// and each piece of work ("w:" + its name).
struct Recorded {
  explicit Recorded(std::size_t limit)
      : ctx(g_main_context_new()),
        queue(MainQueue::create(
            ctx, [this](const std::string& script) { seen.push_back("s:" + script); }, limit)) {}
  ~Recorded() { g_main_context_unref(ctx); }
  void work(std::string name) {
    queue->post([this, name] { seen.push_back("w:" + name); });
  }
  void run(std::size_t count) {
    run_until(ctx, [&] { return seen.size() >= count; });
  }
  GMainContext* ctx;
  std::shared_ptr<MainQueue> queue;
  std::vector<std::string> seen;
};

TEST(MainQueue, ScriptsBackToBackShareOneEvaluationInTheirPlaceAmongOtherWork) {
  Recorded r(1024);
  r.queue->post_script("a;");
  r.queue->post_script("b;");
  r.work("answer");  // e.g. a command's reply: it splits the scripts around it
  r.queue->post_script("c;");
  r.queue->post_script("d;");
  r.work("last");
  r.run(4);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"s:a;b;", "w:answer", "s:c;d;", "w:last"}));
}

TEST(MainQueue, AJoinedEvaluationStaysWithinTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> scripts;
    std::vector<std::string> evaluations;
  };
  const Case cases[] = {
      {"exactly the limit", {"aaaa", "bbbb"}, {"s:aaaabbbb"}},
      {"one over it", {"aaaa", "bbbb", "c"}, {"s:aaaabbbb", "s:c"}},
      {"a script over the limit alone", {"aa", "0123456789", "bb"}, {"s:aa", "s:0123456789", "s:bb"}},
      {"after a long one", {"0123456789", "a", "b"}, {"s:0123456789", "s:ab"}},
  };
  for (const auto& c : cases) {
    Recorded r(8);
    for (const auto& s : c.scripts) r.queue->post_script(s);
    r.run(c.evaluations.size());
    EXPECT_EQ(r.seen, c.evaluations) << c.what;
  }
}

TEST(MainQueue, ScriptsQueuedWhileDrainingGoInALaterEvaluation) {
  Recorded r(1024);
  r.queue->post([&] {
    r.seen.push_back("w:first");
    r.queue->post_script("late;");
  });
  r.queue->post_script("early;");
  r.run(3);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"w:first", "s:early;", "s:late;"}));
}

TEST(MainQueue, AChannelClosedMidBatchKeepsItsPlaceBetweenMessagesAndEvents) {
  // A session that ends while its output is still queued: its last chunk, its close and what
  // follows (the next session's channel, a pushed event) reach the page in one evaluation, in
  // the order sent, so the page lets go of the channel after its last chunk and no sooner.
  Recorded r(MAX_JOINED_SCRIPT);
  const std::vector<std::string> sent = {
      page_wire::channel_script(7, page_wire::Json::array({104, 105})),
      page_wire::event_script("qn://snapshot", page_wire::Json::object()),
      page_wire::channel_close_script(7),
      page_wire::channel_script(8, page_wire::Json::array({36})),
  };
  for (const auto& s : sent) r.queue->post_script(s);
  r.run(1);
  std::string joined;
  for (const auto& s : sent) joined += s;
  EXPECT_EQ(r.seen, (std::vector<std::string>{"s:" + joined}));
}

TEST(MainQueue, ScriptsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  Recorded r(64);
  constexpr int threads = 4, per_thread = 300;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        r.queue->post_script(std::to_string(t) + ":" + std::to_string(i) + ";");
    });
  }
  for (auto& p : posters) p.join();
  std::string all;
  run_until(r.ctx, [&] {
    all.clear();
    for (const auto& s : r.seen) all += s.substr(2);
    return std::count(all.begin(), all.end(), ';') == threads * per_thread;
  });
  std::vector<int> next(threads, 0);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t colon = all.find(':', at), end = all.find(';', at);
    ASSERT_NE(end, std::string::npos);
    int t = std::stoi(all.substr(at, colon - at));
    EXPECT_EQ(std::stoi(all.substr(colon + 1, end - colon - 1)), next[t]++) << "thread " << t;
    at = end + 1;
  }
  EXPECT_EQ(next, std::vector<int>(threads, per_thread));
  for (const auto& s : r.seen) EXPECT_LE(s.size() - 2, 64u);
}

}  // namespace
}  // namespace quarnel_desk::window_shell

#include "platform/notifier.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace quarnel_platform::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quarnel_base::testing::TempDir;

void write(const fs::path& p, const std::string& s, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream f(p, std::ios::binary | mode);
  f << s;
}

// Collects every reported path; tests wait for the ones they expect.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fs::path> paths;
  std::vector<std::string> errors;
  bool destroyed = false;

  Callback callback() {
    struct Guard {
      explicit Guard(Recorder* rec) : r(rec) {}
      Recorder* r;
      ~Guard() {
        std::lock_guard lock(r->mu);
        r->destroyed = true;
        r->cv.notify_all();
      }
    };
    auto guard = std::make_shared<Guard>(this);
    return [this, guard](Notification n) {
      std::lock_guard lock(mu);
      for (auto& p : n.paths) paths.push_back(p);
      if (n.kind == Notification::Kind::Error) errors.push_back(n.error);
      cv.notify_all();
    };
  }
  bool wait_for(const fs::path& p, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::count(paths.begin(), paths.end(), p) > 0; });
  }
  bool seen(const fs::path& p) {
    std::lock_guard lock(mu);
    return std::count(paths.begin(), paths.end(), p) > 0;
  }
  void clear() {
    std::lock_guard lock(mu);
    paths.clear();
  }
};

std::unique_ptr<Notifier> make(Recorder& r) {
  auto n = Notifier::create(r.callback());
  EXPECT_TRUE(n) << n.error();
  return n ? std::move(*n) : nullptr;
}

TEST(Notifier, NonRecursiveFolderReportsItsEntriesOnly) {
  TempDir d;
  fs::create_directories(d / "sub");
  Recorder r;
  auto n = make(r);
  ASSERT_TRUE(n->watch(d.path(), Mode::NonRecursive));
  write(d / "sub/inner.txt", "x");
  write(d / "top.txt", "x");
  ASSERT_TRUE(r.wait_for(d / "top.txt"));
  EXPECT_FALSE(r.seen(d / "sub/inner.txt"));
}

TEST(Notifier, RecursiveWatchCoversFoldersMadeLater) {
  TempDir d;
  Recorder r;
  auto n = make(r);
  ASSERT_TRUE(n->watch(d.path(), Mode::Recursive));
  // Created in one go: the file inside exists before the new folder's watch does, so only
  // the scan at arming can report it.
  fs::create_directories(d / "a/b");
  write(d / "a/b/early.json", "{}");
  ASSERT_TRUE(r.wait_for(d / "a/b/early.json"));
  r.clear();
  write(d / "a/b/late.json", "{}");
  EXPECT_TRUE(r.wait_for(d / "a/b/late.json"));
}

TEST(Notifier, FileWatchSurvivesRenameOverTheFileAndIgnoresSiblings) {
  TempDir d;
  write(d / "events.jsonl", "");
  Recorder r;
  auto n = make(r);
  ASSERT_TRUE(n->watch(d / "events.jsonl", Mode::NonRecursive));
  write(d / "new.tmp", "replacement\n");
  fs::rename(d / "new.tmp", d / "events.jsonl");
  ASSERT_TRUE(r.wait_for(d / "events.jsonl"));
  r.clear();
  write(d / "events.jsonl", "more\n", std::ios::app);
  ASSERT_TRUE(r.wait_for(d / "events.jsonl"));
  EXPECT_FALSE(r.seen(d / "new.tmp"));
  // Truncation arrives as a plain modification of the file.
  r.clear();
  fs::resize_file(d / "events.jsonl", 0);
  EXPECT_TRUE(r.wait_for(d / "events.jsonl"));
}

// With the notifier's thread held in its callback the kernel queue fills up. The overflow is
// reported, and a folder made while events were being dropped is still watched afterwards.
TEST(Notifier, QueueOverflowIsReportedAndFoldersAreRescanned) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  TempDir d;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, overflow = false;
  std::vector<fs::path> paths;
  auto created = Notifier::create([&](Notification note) {
    std::unique_lock lock(mu);
    // Bounded, so a test that ends early does not leave the notifier's thread waiting.
    cv.wait_for(lock, 60s, [&] { return release; });
    if (note.kind == Notification::Kind::Overflow) overflow = true;
    for (auto& p : note.paths) paths.push_back(p);
    cv.notify_all();
  });
  ASSERT_TRUE(created) << created.error();
  auto n = std::move(*created);
  ASSERT_TRUE(n->watch(d.path(), Mode::Recursive));
  for (long i = 0; i < limit + limit / 4; ++i) write(d.path() / ("f" + std::to_string(i)), "");
  fs::create_directories(d / "made-during-overflow");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return overflow; }));
  lock.unlock();
  write(d / "made-during-overflow/after.json", "{}");
  lock.lock();
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] {
    return std::count(paths.begin(), paths.end(), d / "made-during-overflow/after.json") > 0;
  }));
}

// Makes "tasks" (watched recursively) and "bus" with its event log (watched as a file) anew
// after they went, each with something in it, and expects both to be reported.
void make_watched_folders_again(const TempDir& d, Recorder& r) {
  fs::create_directories(d / "tasks/sub");
  write(d / "tasks/sub/early.json", "{}");
  fs::create_directories(d / "bus");
  write(d / "bus/events.jsonl", "1\n");
  EXPECT_TRUE(r.wait_for(d / "tasks/sub/early.json"));
  EXPECT_TRUE(r.wait_for(d / "bus/events.jsonl"));
  r.clear();
}

// inotify ends a watch when its folder is removed; the notifier arms it again once the path
// exists anew, and reports what the new folder already holds.
TEST(Notifier, WatchesComeBackWhenTheirFolderIsMadeAgain) {
  TempDir d;
  fs::create_directories(d / "tasks");
  fs::create_directories(d / "bus");
  write(d / "bus/events.jsonl", "");
  Recorder r;
  auto n = make(r);
  ASSERT_TRUE(n->watch(d / "tasks", Mode::Recursive));
  ASSERT_TRUE(n->watch(d / "bus/events.jsonl", Mode::NonRecursive));
  fs::remove_all(d / "tasks");
  fs::remove_all(d / "bus");
  std::this_thread::sleep_for(100ms);  // let the removals be seen before the folders return
  make_watched_folders_again(d, r);
  write(d / "tasks/sub/late.json", "{}");
  write(d / "bus/events.jsonl", "2\n", std::ios::app);
  EXPECT_TRUE(r.wait_for(d / "tasks/sub/late.json"));
  EXPECT_TRUE(r.wait_for(d / "bus/events.jsonl"));
}

// A folder renamed away keeps its inotify watch; the watch on its old name must move to the
// folder made there next, and the moved folder's changes must not show under the old name.
TEST(Notifier, WatchesFollowTheirNameWhenTheFolderIsRenamedAway) {
  TempDir d;
  fs::create_directories(d / "tasks/sub");
  fs::create_directories(d / "bus");
  fs::create_directories(d / "tree/a");
  write(d / "bus/events.jsonl", "");
  Recorder r;
  auto n = make(r);
  ASSERT_TRUE(n->watch(d / "tasks", Mode::Recursive));
  ASSERT_TRUE(n->watch(d / "bus/events.jsonl", Mode::NonRecursive));
  ASSERT_TRUE(n->watch(d / "tree", Mode::Recursive));
  fs::rename(d / "tasks", d / "tasks.old");
  fs::rename(d / "bus", d / "bus.old");
  fs::rename(d / "tree/a", d / "tree/b");  // moved inside a recursive watch: still watched
  std::this_thread::sleep_for(100ms);
  make_watched_folders_again(d, r);
  write(d / "tasks.old/sub/stale.json", "{}");
  write(d / "bus.old/events.jsonl", "x\n", std::ios::app);
  write(d / "tasks/sub/late.json", "{}");
  write(d / "bus/events.jsonl", "2\n", std::ios::app);
  write(d / "tree/b/moved.json", "{}");
  EXPECT_TRUE(r.wait_for(d / "tasks/sub/late.json"));
  EXPECT_TRUE(r.wait_for(d / "bus/events.jsonl"));
  EXPECT_TRUE(r.wait_for(d / "tree/b/moved.json"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(r.seen(d / "tasks/sub/stale.json"));
  EXPECT_FALSE(r.seen(d / "tree/a/moved.json"));
}

// A folder inside a recursive watch whose own watch failed (the kernel's limit of watches
// reached) is armed by the next retry once watches can be had again, and what it holds then
// is reported; folders made inside it meanwhile are armed with it. Its failure is reported
// once, and again only when it changes.
TEST(Notifier, FolderWhoseWatchFailedIsArmedByARetry) {
  TempDir d;
  fs::create_directories(d / "logs/full/deeper");
  write(d / "logs/full/early.log", "x");
  std::atomic<int> refusal{ENOSPC};
  Recorder r;
  auto created = Notifier::create(
      r.callback(), [&](const fs::path& p) { return p == d / "logs/full" ? refusal.load() : 0; });
  ASSERT_TRUE(created) << created.error();
  auto n = std::move(*created);
  ASSERT_TRUE(n->watch(d / "logs", Mode::Recursive));
  {
    std::unique_lock lock(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lock, 5s, [&] { return !r.errors.empty(); }));
    EXPECT_EQ(r.errors[0], "watch " + (d / "logs/full").string() + ": " + std::strerror(ENOSPC));
  }

  // Still full: the retries fail again the same way and say nothing more, until the failure
  // changes.
  for (int i = 0; i < 3; ++i) n->retry_failed();
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.errors.size(), 1u);
  }
  refusal = EACCES;
  n->retry_failed();
  n->retry_failed();
  {
    std::lock_guard lock(r.mu);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[1], "watch " + (d / "logs/full").string() + ": " + std::strerror(EACCES));
  }

  refusal = 0;
  n->retry_failed();
  EXPECT_TRUE(r.wait_for(d / "logs/full"));
  EXPECT_TRUE(r.wait_for(d / "logs/full/early.log"));
  r.clear();
  write(d / "logs/full/late.log", "y");
  write(d / "logs/full/deeper/later.log", "z");
  EXPECT_TRUE(r.wait_for(d / "logs/full/late.log"));
  EXPECT_TRUE(r.wait_for(d / "logs/full/deeper/later.log"));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.errors.size(), 2u);
}

// A path asked for before it exists is armed when it appears, however many folders on the
// way are still missing, and what it holds by then is reported; so is one made, removed and
// made again.
TEST(Notifier, PathsThatDoNotExistYetAreWatchedOnceTheyAppear) {
  struct Case {
    const char* watched;
    Mode mode;
    std::vector<const char*> made;  // files written in order, their folders made first
    const char* later;              // written once the first ones were reported
  };
  const Case cases[] = {
      {"bus/events.jsonl", Mode::NonRecursive, {"bus/events.jsonl"}, "bus/events.jsonl"},
      {"ws/bus/tasks", Mode::Recursive, {"ws/bus/tasks/sub/early.json"}, "ws/bus/tasks/sub/late.json"},
      {"logs", Mode::Recursive, {"logs/a.log"}, "logs/new/b.log"},
      {"top/status.json", Mode::NonRecursive, {"top/other.json", "top/status.json"}, "top/status.json"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Recorder r;
    auto n = make(r);
    ASSERT_TRUE(n->watch(d / c.watched, c.mode)) << c.watched;
    for (int round = 0; round < 2; ++round) {
      for (const char* f : c.made) {
        fs::create_directories((d / f).parent_path());
        write(d / f, "1\n");
      }
      EXPECT_TRUE(r.wait_for(d / c.made.back())) << c.watched << " round " << round;
      r.clear();
      fs::create_directories((d / c.later).parent_path());
      write(d / c.later, "2\n", std::ios::app);
      EXPECT_TRUE(r.wait_for(d / c.later)) << c.watched << " round " << round;
      EXPECT_FALSE(r.seen(d / "top/other.json")) << c.watched;
      // Gone with every folder on the way, then made again.
      fs::remove_all(d / fs::path(c.watched).begin()->string());
      std::this_thread::sleep_for(100ms);
      r.clear();
    }
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.errors, std::vector<std::string>{}) << c.watched;
  }
}

TEST(Notifier, APathBelowAFileCannotBeWatched) {
  TempDir d;
  write(d / "file", "");
  Recorder r;
  auto n = make(r);
  auto watched = n->watch(d / "file/missing", Mode::Recursive);
  ASSERT_FALSE(watched);
  EXPECT_FALSE(watched.error().empty());
}

// A watch asked for that fails (the kernel's limit of watches reached) is kept: a retry arms it
// once watches can be had again, and reports what the folder holds.
TEST(Notifier, AWatchAskedForThatFailedIsArmedByARetry) {
  TempDir d;
  fs::create_directories(d / "logs");
  write(d / "logs/early.log", "x");
  std::atomic<int> refusal{ENOSPC};
  Recorder r;
  auto created =
      Notifier::create(r.callback(), [&](const fs::path& p) { return p == d / "logs" ? refusal.load() : 0; });
  ASSERT_TRUE(created) << created.error();
  auto n = std::move(*created);
  auto watched = n->watch(d / "logs", Mode::Recursive);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), std::strerror(ENOSPC));
  n->retry_failed();  // the same failure again says nothing
  refusal = EACCES;
  n->retry_failed();
  refusal = 0;
  n->retry_failed();
  EXPECT_TRUE(r.wait_for(d / "logs/early.log"));
  write(d / "logs/late.log", "y");
  EXPECT_TRUE(r.wait_for(d / "logs/late.log"));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.errors,
            std::vector<std::string>{"watch " + (d / "logs").string() + ": " + std::strerror(EACCES)});
}

TEST(Notifier, DestroyingTheNotifierReleasesTheCallback) {
  Recorder r;
  auto n = make(r);
  n.reset();
  std::unique_lock lock(r.mu);
  EXPECT_TRUE(r.cv.wait_for(lock, 5s, [&] { return r.destroyed; }));
}

}  // namespace
}  // namespace quarnel_platform::notifier

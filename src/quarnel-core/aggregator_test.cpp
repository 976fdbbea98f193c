/*
 * Exercises load_extended over stub sources that count their runs and record the order they start
 * in. The caches read a steady clock that the tests move by hand, so every time-to-live edge is
 * exact. The tests check that each source runs once per fresh cache and runs again only when its
 * cached value has aged out. They also check that errors and throws become values or missing
 * fields, that the probes and slow file sources overlap, and that a shared probe cache serves many
 * snapshots. A second fixture runs this build's own sources over a temporary state folder.
 */
#include "quarnel-core/aggregator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-core/cache_keys.hpp"

namespace quarnel_core::aggregator {
namespace {

using namespace std::chrono_literals;

// Starts far from the steady clock's epoch and moves only when a test adds to now.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

// Stub sources that count their runs and remember the order they started in.
struct Counting {
  // Guards runs and order, since the probes and the slow file sources note their runs from their
  // own threads.
  std::mutex mu;
  std::map<std::string, int> runs;
  std::vector<std::string> order;
  // Holds one live agent, CEO, so the stub log activity for CEO lands on agents[0].
  Json status = Json::parse(R"({"uptime_sec": 0, "queue": {"blocked_total": 0},
                                "agents": [{"short": "CEO", "full": "A1_CEO", "alive": true, "model": ""}]})");

  void note(const std::string& name) {
    std::lock_guard lock(mu);
    ++runs[name];
    order.push_back(name);
  }
  int count(const std::string& name) {
    std::lock_guard lock(mu);
    // Reading an unseen name inserts a zero, which ran() skips because it keeps only counts above
    // none.
    return runs[name];
  }
  void reset() {
    std::lock_guard lock(mu);
    runs.clear();
    order.clear();
  }
  // Keeps only the cached sources: the status line and log activity run on every snapshot, so they
  // never show whether a cached value was reused.
  std::set<std::string> ran() {
    std::lock_guard lock(mu);
    std::set<std::string> s;
    for (const auto& [name, n] : runs)
      if (n > 0 && name != "statusline" && name != "log_activity") s.insert(name);
    return s;
  }

  // Each stub answers {"from": name}, so the merged document shows whose value it holds.
  Sources sources() {
    Sources s;
    s.statusline = [this](const std::filesystem::path&) {
      note("statusline");
      return status;
    };
    auto probe = [this](std::string name) {
      return [this, name](std::shared_ptr<const CoreConfig>) {
        note(name);
        return Json{{"from", name}};
      };
    };
    auto file = [this](std::string name) {
      return [this, name](const std::filesystem::path&) {
        note(name);
        return Json{{"from", name}};
      };
    };
    s.quota = probe("quota");
    s.codex_live = probe("codex_live");
    s.kimi_bal = probe("kimi_bal");
    s.governance = probe("governance");
    s.tasks = file("tasks");
    s.bus = file("bus");
    s.sprint = file("sprint");
    s.git = file("git");
    s.tokens = file("tokens");
    s.backend_policy = file("backend_policy");
    s.log_activity = [this](const std::filesystem::path&) {
      note("log_activity");
      return log_activity::LogActivity{{"CEO", 5}};
    };
    return s;
  }
};

struct AggregatorTest : ::testing::Test {
  FakeClock clock;
  // clock is declared before this member, so it exists before the lambda can read it.
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>([this] { return clock.now; });
  std::shared_ptr<const CoreConfig> config =
      std::make_shared<CoreConfig>(CoreConfig{"project", "bridge", "key"});
  Counting stubs;
};

// Every cached source; the status line and log activity are read afresh each time.
const std::set<std::string> ALL_TEN{"quota", "codex_live", "kimi_bal", "governance", "tasks",
                                    "bus",   "sprint",     "git",      "tokens",     "backend_policy"};

TEST_F(AggregatorTest, NewCacheRunsEachSourceOnceInOrder) {
  const Json doc = load_extended(config, cache, stubs.sources());
  for (const auto& name : ALL_TEN) EXPECT_EQ(stubs.count(name), 1) << name;
  EXPECT_EQ(stubs.count("statusline"), 1);
  EXPECT_EQ(stubs.count("log_activity"), 1);
  // Each value was stored at the unmoved clock, so each age is 0.
  for (const auto& k : cache_keys::CACHED_KEYS) EXPECT_EQ(cache->age(k.key), 0) << k.key;

  // The status line comes first; the probes and the slow file sources then start in any order
  // beside the others, which run one after another.
  ASSERT_EQ(stubs.order.size(), 12u);
  EXPECT_EQ(stubs.order[0], "statusline");
  const std::set<std::string> beside{"quota", "codex_live", "kimi_bal", "governance", "bus", "git", "tokens"};
  std::vector<std::string> in_turn;
  std::set<std::string> met_beside;
  // The threaded sources may start in any order; the rest run in turn on the calling thread, in
  // the order load_extended reads them.
  for (auto it = stubs.order.begin() + 1; it != stubs.order.end(); ++it) {
    if (beside.contains(*it))
      met_beside.insert(*it);
    else
      in_turn.push_back(*it);
  }
  EXPECT_EQ(met_beside, beside);
  EXPECT_EQ(in_turn, (std::vector<std::string>{"tasks", "sprint", "log_activity", "backend_policy"}));

  EXPECT_EQ(doc["extended"]["bus"].dump(), R"({"from":"bus"})");
  EXPECT_EQ(doc["governance"].dump(), R"({"from":"governance"})");
  EXPECT_EQ(doc["agents"][0]["log_activity_sec"], 5);
}

// A warm shared cache, some time after a first snapshot: which cached sources run again.
TEST_F(AggregatorTest, SharedCacheServesEachSourceForItsTimeToLive) {
  const std::set<std::string> until_30{"quota", "codex_live", "kimi_bal"};
  struct Row {
    std::chrono::milliseconds later;
    std::set<std::string> runs;
  };
  // The rows give each cached source's time-to-live: tasks 3 s, backend_policy 10 s, bus and
  // tokens 15 s, governance, sprint and git 30 s, and the remaining three probes 60 s. A value as
  // old as its time-to-live is stale, so at 3 s the task scan runs again and at 2999 ms it does
  // not.
  const Row rows[] = {
      {2s, {}},
      {2999ms, {}},
      {3s, {"tasks"}},
      {4s, {"tasks"}},
      {10s, {"tasks", "backend_policy"}},
      {15s, {"tasks", "backend_policy", "bus", "tokens"}},
      {30s, {"tasks", "backend_policy", "bus", "tokens", "governance", "sprint", "git"}},
      {59s, {"tasks", "backend_policy", "bus", "tokens", "governance", "sprint", "git"}},
      {60s, ALL_TEN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.later.count());
    // A fresh cache and reset counts make each row start cold and count only the second snapshot.
    cache = std::make_shared<cache::Cache>([this] { return clock.now; });
    load_extended(config, cache, stubs.sources());
    stubs.reset();
    clock.now += row.later;
    load_extended(config, cache, stubs.sources());
    EXPECT_EQ(stubs.ran(), row.runs);
    EXPECT_EQ(stubs.count("statusline"), 1);
    EXPECT_EQ(stubs.count("log_activity"), 1);
  }
}

TEST_F(AggregatorTest, ProbeErrorIsServedFromTheCache) {
  Sources s = stubs.sources();
  int quota_runs = 0;
  // An error answer is cached like any other value: 59 s later it is still within the quota's 60
  // s, so the probe does not run again and its age reads 59.
  s.quota = [&](std::shared_ptr<const CoreConfig>) {
    ++quota_runs;
    return Json{{"error", "bridge exited 2"}};
  };
  const Json first = load_extended(config, cache, s);
  clock.now += 59s;
  const Json second = load_extended(config, cache, s);
  EXPECT_EQ(quota_runs, 1);
  EXPECT_EQ(first["extended"]["providers"]["claude"]["source"], "error");
  EXPECT_EQ(second["extended"]["providers"]["claude"]["source"], "error");
  EXPECT_EQ(second["extended"]["providers"]["claude"]["source_age_sec"], 59);
}

TEST_F(AggregatorTest, StatusLineErrorIsTheWholeSnapshot) {
  // With an error key, the status line is the whole snapshot: no other source starts and nothing
  // is cached.
  stubs.status = Json{{"error", "cache not found: x (No such file or directory)"}};
  const Json doc = load_extended(config, cache, stubs.sources());
  EXPECT_EQ(doc.dump(), R"j({"error":"cache not found: x (No such file or directory)"})j");
  EXPECT_EQ(stubs.order, std::vector<std::string>{"statusline"});
  for (const auto& k : cache_keys::CACHED_KEYS) EXPECT_EQ(cache->age(k.key), std::nullopt) << k.key;
}

TEST_F(AggregatorTest, ProbesAndSlowFileSourcesOverlap) {
  // Each of the four probes, the task scan and the git, token and event sources waits until
  // all eight have started; run one after another they would not.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int saw_all = 0;
  // Each of the eight bumps the count, wakes the others and waits up to 10 s for all eight;
  // saw_all counts the ones that saw them all. Sources run one after another would each time out
  // short of eight.
  const auto meet = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return started == 8; })) ++saw_all;
    return Json::object();
  };
  Sources s = stubs.sources();
  s.quota = s.codex_live = s.kimi_bal =
      s.governance = [&](std::shared_ptr<const CoreConfig>) { return meet(); };
  // The task scan runs on the calling thread, but only after the seven threaded sources have
  // started, so it too can meet them; sprint and backend_policy stay counting stubs.
  s.tasks = s.git = s.tokens = s.bus = [&](const std::filesystem::path&) { return meet(); };
  load_extended(config, cache, s);
  EXPECT_EQ(saw_all, 8);
}

// Snapshots that each read their files afresh share their probes through one probe cache:
// twenty of them, two at a time, start each of the four probes once, the file sources run
// for every snapshot, and the quota age is that of the shared value.
TEST_F(AggregatorTest, SharedProbeCacheRunsEachProbeOnceAcrossSnapshots) {
  // The probe cache reads the fake clock; each snapshot gets a new cache::Cache, so the file
  // sources run every time.
  auto probes = std::make_shared<probe_cache::ProbeCache>([this] { return clock.now; });
  const Sources s = stubs.sources();
  Json last;
  for (int i = 0; i < 10; ++i) {  // the last pair comes 1.8 s after the first
    // Runs a second snapshot beside this one, so two at a time contend for the same probes.
    auto other = std::async(std::launch::async, [&] {
      return load_extended(config, std::make_shared<cache::Cache>(), s, probes);
    });
    last = load_extended(config, std::make_shared<cache::Cache>(), s, probes);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    other.get();
    clock.now += 200ms;
  }
  for (const char* probe : {"quota", "codex_live", "kimi_bal", "governance"})
    EXPECT_EQ(stubs.count(probe), 1) << probe;
  for (const char* file : {"tasks", "bus", "sprint", "git", "tokens", "backend_policy"})
    EXPECT_EQ(stubs.count(file), 20) << file;
  // The shared quota value is 1.8 s old, which counts as 1 whole second.
  EXPECT_EQ(last["extended"]["providers"]["claude"]["source_age_sec"], 1);
  EXPECT_FALSE(cache->age("quota").has_value());  // the commands' cache is not touched
}

TEST_F(AggregatorTest, AbsentSourcesLeaveTheCacheUntouched) {
  // Every source except the status line is left empty.
  Sources s;
  s.statusline = stubs.sources().statusline;
  const Json doc = load_extended(config, cache, s);
  for (const auto& k : cache_keys::CACHED_KEYS) EXPECT_EQ(cache->age(k.key), std::nullopt) << k.key;
  EXPECT_FALSE(doc.contains("governance"));
  EXPECT_EQ(doc["extended"]["bus"], nullptr);
  EXPECT_EQ(doc["agents"][0]["log_activity_sec"], nullptr);
  EXPECT_EQ(doc["extended"]["providers"]["kimi"]["source"], "not_tracked");
}

TEST_F(AggregatorTest, ThrowingSourceReadsAsMissing) {
  Sources s = stubs.sources();
  s.tasks = [](const std::filesystem::path&) -> Json { throw std::runtime_error("boom"); };
  s.kimi_bal = [](std::shared_ptr<const CoreConfig>) -> Json { throw std::runtime_error("boom"); };
  // All three probes share the throwing stub.
  s.quota = s.governance = s.kimi_bal;
  Json doc = load_extended(config, cache, s);
  EXPECT_EQ(doc["extended"]["tasks"]["blocked_n"], 0);
  EXPECT_EQ(doc["extended"]["providers"]["kimi"]["source"], "not_tracked");
  // A bridge probe that throws has failed; one whose bridge printed null has not.
  EXPECT_EQ(doc["extended"]["providers"]["claude"]["source"], "error");
  EXPECT_FALSE(doc.contains("governance"));
  // A new cache is used below; otherwise the error objects stored for these probes would be served
  // again.
  s.quota = s.governance = [](std::shared_ptr<const CoreConfig>) { return Json(); };
  doc = load_extended(config, std::make_shared<cache::Cache>(), s);
  EXPECT_EQ(doc["extended"]["providers"]["claude"]["source"], "policy-cache");
  ASSERT_TRUE(doc.contains("governance"));
  EXPECT_TRUE(doc["governance"].is_null());
}

// A source that throws is written to standard error once for a message met again, however
// many snapshots meet it, and the snapshot stays the one a source with nothing to read gives.
TEST_F(AggregatorTest, AFailingSourceIsReportedOncePerMessage) {
  Sources failing = stubs.sources();
  failing.sprint = [](const std::filesystem::path&) -> Json {
    throw std::runtime_error("STATE.md vanished while read");
  };
  Sources empty = stubs.sources();
  empty.sprint = [](const std::filesystem::path&) { return Json(); };
  ::testing::internal::CaptureStderr();
  // Fresh caches make sprint throw twice. warn_once keeps a process-wide memory of what it said,
  // so this message must be one that no other test prints.
  const Json first = load_extended(config, std::make_shared<cache::Cache>(), failing);
  const Json second = load_extended(config, std::make_shared<cache::Cache>(), failing);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "[quarnel-desk] source sprint failed: STATE.md vanished while read\n");
  const Json quiet = load_extended(config, std::make_shared<cache::Cache>(), empty);
  // The thrown source reads as null, the same as the empty one.
  EXPECT_EQ(first, quiet);
  EXPECT_EQ(second, quiet);
}

TEST(CachedWrappers, HitSkipsTheSourceAndMissStoresIt) {
  FakeClock clock;
  auto cache = std::make_shared<cache::Cache>([&] { return clock.now; });
  int runs = 0;
  auto source = [&] {
    ++runs;
    return Json(runs);
  };
  EXPECT_EQ(cached_sync(*cache, "k", 3s, source), 1);
  EXPECT_EQ(cached_sync(*cache, "k", 3s, source), 1);
  // A hit answers with a ready future without starting the source.
  EXPECT_EQ(cached_async(cache, "k", 3s, source).get(), 1);
  clock.now += 3s;
  // A value 3 s old is not younger than the 3 s ttl, so this is a miss: it runs the source and
  // stores 2, which the sync call then finds.
  EXPECT_EQ(cached_async(cache, "k", 3s, source).get(), 2);
  EXPECT_EQ(cached_sync(*cache, "k", 3s, source), 2);
  EXPECT_EQ(runs, 2);
}

// A probe that throws stores nothing: its caller gets the exception, and the next lookup
// runs the probe again instead of finding a value.
TEST(CachedWrappers, AThrowingProbeStoresNothing) {
  auto cache = std::make_shared<cache::Cache>();
  // The exception reaches the caller through the future; the store step gets no value, so nothing
  // is cached.
  auto failed = cached_async(cache, "k", 60s, []() -> Json { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(cache->age("k"), std::nullopt);
  EXPECT_EQ(cached_async(cache, "k", 60s, [] { return Json(1); }).get(), 1);
}

// The sources of this build, over a real workspace state folder.
// HOME is a folder of the test's own: the token source reads transcripts below it.
struct DefaultSourcesTest : ::testing::Test {
  quarnel_base::testing::TempDir tmp{"quarnel-aggregator"};
  quarnel_base::testing::ScopedEnv env;
  std::filesystem::path root = tmp.path();
  void SetUp() override {
    // The state root points the default sources at the temporary folder.
    env.set("QUARNEL_STATE_ROOT_OVERRIDE", root.string());
    env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
    env.set("HOME", (root / "home").string());
  }
};

TEST_F(DefaultSourcesTest, MissingStatusLineCacheAnswersItsErrorAlone) {
  auto cache = std::make_shared<cache::Cache>();
  // root holds no status-line cache, so the status line's error is the whole document and no probe
  // or cached source runs.
  const Json doc = load_extended(std::make_shared<CoreConfig>(CoreConfig{root, "", ""}), cache);
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc.size(), 1u) << doc.dump();
  EXPECT_EQ(doc["error"].get<std::string>().rfind("cache not found: ", 0), 0u) << doc.dump();
  for (const auto& k : cache_keys::CACHED_KEYS) EXPECT_EQ(cache->age(k.key), std::nullopt) << k.key;
}

TEST_F(DefaultSourcesTest, StatusLineAndTasksMakeADocument) {
  std::filesystem::create_directories(root / "lifecycle");
  std::filesystem::create_directories(root / "bus" / "tasks");
  std::ofstream(root / "lifecycle" / ".statusline-cache") << "ts=1\nmanager_alive=1\npid_status=11\n";
  // One blocked task addressed to A2_COO, which the test expects as agents[1]'s state and in the
  // queue's blocked total.
  std::ofstream(root / "bus" / "tasks" / "t1.json")
      << R"({"id": "t1", "status": "blocked", "to": "A2_COO", "blockedAt": "2024-05-01T10:00:00Z"})";
  auto cache = std::make_shared<cache::Cache>();
  const Json doc = load_extended(std::make_shared<CoreConfig>(CoreConfig{root, "", ""}), cache);
  ASSERT_TRUE(doc.contains("agents")) << doc.dump();
  EXPECT_EQ(doc["agents"].size(), 17u);
  EXPECT_EQ(doc["agents"][1]["state"], "blocked");
  EXPECT_EQ(doc["queue"]["blocked_total"], 1);
  EXPECT_EQ(doc["extended"]["tasks"]["total_known"], 1);
  // The task scan's answer was stored under its key.
  EXPECT_TRUE(cache->age("tasks").has_value());
}

}  // namespace
}  // namespace quarnel_core::aggregator

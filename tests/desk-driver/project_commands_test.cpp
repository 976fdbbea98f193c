// The commands that reach into the project (a task record, the bridge's tier report, the
// stop), through desk-driver, with stand-ins for `quarnel` and `quarnel-bridge` on a
// temporary PATH that record how they were started.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "family.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/sources/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using desk_driver::arg;
using desk_driver::call;
using desk_driver::Env;
using desk_driver::err_of;
using desk_driver::Family;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;

TEST(ProjectCommands, TaskRecordsComeAsStoredOrWithTheirTexts) {
  Family f;
  const fs::path tasks = f.root() / "bus/tasks";
  std::ofstream(tasks / "good.json") << R"({"z":1,"a":{"b":[1,2]},"m":"é"})";
  std::ofstream(tasks / "x.json") << " [1, \"two\"]\n";
  std::ofstream(tasks / "n.json") << "42";
  std::ofstream(tasks / "bad.json") << "{\"a\":\"\xff\"}";
  std::ofstream(tasks / "broken.json") << R"({"a":)";
  std::ofstream(tasks / "deep.json") << std::string(600, '[') << std::string(600, ']');
  ASSERT_EQ(::mkfifo((tasks / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tasks / "zero.json");
  fs::create_directory(tasks / "dir.json");
  // At its size limit a record is read; one byte past it, it is not read at all (a sparse zero).
  const std::size_t limit = quarnel_core::sources::tasks::MAX_RECORD_BYTES;
  std::ofstream(tasks / "large.json") << R"({"a":1})" << std::string(limit - 7, ' ');
  std::ofstream(tasks / "huge.json") << R"({"a":1})";
  fs::resize_file(tasks / "huge.json", limit + 1);

  struct Case {
    std::string id;
    std::string want;  // "ok " + the value's text, or the error text
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"good", R"(ok {"z":1,"a":{"b":[1,2]},"m":"é"})"},
      // Only letters, digits, "-" and "_" are kept: the read never leaves the task folder.
      {"../x", R"(ok [1,"two"])"},
      {" n.", "ok 42"},
      {"/../..", "task id required"},
      {"nope", "task not found: nope"},
      {"bad", "read task bad: stream did not contain valid UTF-8"},
      {"broken", "parse task broken: ", true},
      {"deep", "parse task deep: nesting deeper than 512 levels"},
      // Not regular files: refused at once rather than waited on or read without end.
      {"fifo", "read task fifo: Operation not supported"},
      {"zero", "read task zero: Operation not supported"},
      {"dir", "read task dir: Is a directory"},
      {"large", R"(ok {"a":1})"},
      {"huge", "read task huge: File too large"},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += call(static_cast<std::int64_t>(i), "qn_task", arg("id", cases[i].id));
  auto run = f.drive(input, f.env("stopped"));
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = run.answer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(a) << cases[i].id << "\n" << run.out;
    const std::string got = a->contains("ok") ? "ok " + (*a)["ok"].dump() : (*a)["err"].get<std::string>();
    if (cases[i].prefix) {
      EXPECT_EQ(got.rfind(cases[i].want, 0), 0u) << cases[i].id << ": " << got;
      EXPECT_GT(got.size(), cases[i].want.size()) << cases[i].id;
    } else {
      EXPECT_EQ(got, cases[i].want) << cases[i].id;
    }
  }

  Env unresolvable = f.env("stopped");
  unresolvable["QUARNEL_STATE_ROOT_OVERRIDE"] = "/";
  run = f.drive(call(1, "qn_task", arg("id", "good")), unresolvable);
  EXPECT_EQ(err_of(run, 1).rfind("state path error: Invalid state root: ", 0), 0u) << err_of(run, 1);
}

TEST(ProjectCommands, MainLineTierRunsTheBridgeInTheProjectWithACleanId) {
  Family f;
  const std::string unsupported = "main_line_id contains unsupported characters";
  const std::string dash = "main_line_id cannot begin with \"-\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ML-1.a_b\t", R"(<ok {"z":1,"max_allowed_tier":"T2","missing_conditions":["a"]}>)"},
      {"ML 1", unsupported},
      {"é", unsupported},
      {"ML/1", unsupported},
      {"-x", dash},
      {" --help", dash},
      {"  ", "main_line_id cannot be empty"},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += call(static_cast<std::int64_t>(i), "qn_mainline_tier", arg("mainLineId", cases[i].first));
  // A PROJECT_ROOT left by the shell the window was started from names another project.
  Env env = f.env("stopped", "report");
  env["PROJECT_ROOT"] = f.root().string();
  auto run = f.drive(input, env);
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(err_of(run, static_cast<std::int64_t>(i)), cases[i].second) << '"' << cases[i].first << '"';

  // Only the clean id reached a bridge.
  EXPECT_EQ(f.started(), 1u);
  auto starts = f.records("quarnel-bridge");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"verify-mainline-tier", "ML-1.a_b"}));
  EXPECT_EQ(starts[0].cwd, f.project().string());
  EXPECT_EQ(starts[0].project_root, f.project().string());
  EXPECT_EQ(starts[0].stdin_path, "/dev/null");
}

TEST(ProjectCommands, MainLineTierFailuresNameWhatWentWrong) {
  Family f;
  struct Case {
    std::string mode;
    std::string bridge_bin;
    std::string want;
    std::size_t starts;  // how many programs it started
    bool prefix = false;
  };
  const std::string bridge = (f.bin() / "quarnel-bridge").string();
  const std::string refused = (f.bin() / "quarnel-bridge.sh").string();
  const std::vector<Case> cases = {
      // Standard error when there is any, else standard output, decoded and trimmed.
      {"word2", bridge, "verify-mainline-tier exited with code 2: word", 1},
      {"err3", bridge, "verify-mainline-tier exited with code 3: bad \xef\xbf\xbd", 1},
      {"killed", bridge, "verify-mainline-tier exited with code -1: ", 1},
      {"garbage", bridge, "parse verify-mainline-tier output: ", 1, true},
      // The same program under a name the policy refuses is never started.
      {"report", refused, "spawn denied: " + refused, 0},
      {"report", (f.project() / "none/quarnel-bridge").string(),
       "run verify-mainline-tier: No such file or directory", 0},
      // A bare name is found on PATH.
      {"release", "quarnel-bridge", "<ok {}>", 1},
  };
  for (const auto& c : cases) {
    f.forget();
    auto run = f.drive(call(1, "qn_mainline_tier", arg("mainLineId", "ML-1")),
                       f.env("stopped", c.mode, c.bridge_bin));
    const std::string got = err_of(run, 1);
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.mode << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.mode << " " << c.bridge_bin;
    }
    EXPECT_EQ(f.started(), c.starts) << c.mode << " " << c.bridge_bin;
  }
}

TEST(ProjectCommands, StopRunsOnlyOnTheExactPhraseInASessionOfItsOwn) {
  Family f;
  const std::string refusal = "precise confirmation required: type exactly `quarnel stop`";
  const std::vector<std::string> wrong = {
      "quarnel stop ", "Quarnel stop", " quarnel stop", "quarnel  stop", "", "quarnel"};
  std::string input;
  for (std::size_t i = 0; i < wrong.size(); ++i)
    input += call(static_cast<std::int64_t>(i), "qn_stop_run", arg("confirmation", wrong[i]));
  input += call(100, "qn_stop_run", arg("confirmation", "quarnel stop"));
  const auto before = quarnel_base::now_unix_ms();
  auto run = f.drive(input, f.env("stopped"));
  const auto after = quarnel_base::now_unix_ms();
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < wrong.size(); ++i)
    EXPECT_EQ(err_of(run, static_cast<std::int64_t>(i)), refusal) << '"' << wrong[i] << '"';

  auto a = run.answer(100);
  ASSERT_TRUE(a && a->contains("ok")) << run.out;
  const Json& r = (*a)["ok"];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "success", "exitCode", "stdout", "stderr",
                                            "startedAtMs", "finishedAtMs"}));
  EXPECT_EQ(r["command"], "quarnel stop");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["stdout"], "stopped");
  EXPECT_EQ(r["stderr"], "note \xef\xbf\xbd");
  ASSERT_TRUE(r["startedAtMs"].is_number_unsigned() && r["finishedAtMs"].is_number_unsigned()) << r;
  EXPECT_LE(before, r["startedAtMs"].get<std::uint64_t>());
  EXPECT_LE(r["startedAtMs"].get<std::uint64_t>(), r["finishedAtMs"].get<std::uint64_t>());
  EXPECT_LE(r["finishedAtMs"].get<std::uint64_t>(), after);

  // One start, for the exact phrase only: the leader of a new session, input closed.
  EXPECT_EQ(f.started(), 1u);
  auto starts = f.records("quarnel");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(starts[0].cwd, f.project().string());
  EXPECT_FALSE(starts[0].pid.empty());
  EXPECT_EQ(starts[0].sid, starts[0].pid);
  EXPECT_EQ(starts[0].stdin_path, "/dev/null");
}

TEST(ProjectCommands, StopResultShowsTheExitStatusOrTheSignal) {
  Family f;
  struct Case {
    std::string mode;
    Json exit_code;
  };
  for (const auto& c : std::vector<Case>{{"silent1", 1}, {"killed", nullptr}}) {
    auto run = f.drive(call(1, "qn_stop_run", arg("confirmation", "quarnel stop")), f.env(c.mode));
    auto a = run.answer(1);
    ASSERT_TRUE(a && a->contains("ok")) << c.mode << "\n" << run.out;
    const Json& r = (*a)["ok"];
    EXPECT_EQ(r["success"], false) << c.mode;
    EXPECT_EQ(r["exitCode"], c.exit_code) << c.mode;
    EXPECT_EQ(r["stdout"], "") << c.mode;
    EXPECT_EQ(r["stderr"], "") << c.mode;
  }

  // No `quarnel` on the search path.
  TempDir empty;
  Env env = f.env("stopped");
  env["PATH"] = empty.path().string();
  auto run = f.drive(call(1, "qn_stop_run", arg("confirmation", "quarnel stop")), env);
  EXPECT_EQ(err_of(run, 1), "spawn quarnel stop: No such file or directory");
}

// A stop or a bridge that never ends must not hold a worker the other commands need: more
// stops wait than the command workers number, and the bridge call made after them is what
// lets them go. Were they on the command workers, the bridge call would queue behind them
// until each stand-in gave up waiting.
TEST(ProjectCommands, ProgramsWithoutATimeLimitLeaveTheCommandWorkersFree) {
  const std::size_t workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  const std::size_t stops = workers + 1;
  if (stops + 1 > 64) GTEST_SKIP() << "more command workers than the pool for blocking work holds";
  Family f;
  std::string input;
  for (std::size_t i = 0; i < stops; ++i)
    input += call(static_cast<std::int64_t>(i), "qn_stop_run", arg("confirmation", "quarnel stop"));
  input += call(1000, "qn_mainline_tier", arg("mainLineId", "ML-1"));
  auto run = f.drive(input, f.env("wait", "release"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(err_of(run, 1000), "<ok {}>");
  for (std::size_t i = 0; i < stops; ++i) {
    auto a = run.answer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(a && a->contains("ok")) << i << "\n" << run.out;
    EXPECT_EQ((*a)["ok"]["stdout"], "released") << i;
  }
}

// The stop has a lane of its own. Tier lookups queued by the hundred and key probes that hold
// every thread for blocking work wait for a stand-in bridge that the stop lets go; had the stop
// queued behind them, each would have given up waiting first. The lookups of one main line
// share their bridge runs.
TEST(ProjectCommands, TheStopRunsAtOnceWhateverElseIsQueued) {
  Family f;
  constexpr std::int64_t lookups = 200, lines = 20, probes = 66, stop = 5000;
  std::string input;
  for (std::int64_t i = 0; i < lookups; ++i)
    input += call(i, "qn_mainline_tier", arg("mainLineId", "ML-" + std::to_string(i % lines)));
  for (std::int64_t i = 0; i < probes; ++i) input += call(1000 + i, "qn_backend_health");
  input += call(stop, "qn_stop_run", arg("confirmation", "quarnel stop"));
  auto run = f.drive(input, f.env("release", "hold"));
  EXPECT_EQ(run.status, 0) << run.err;
  auto a = run.answer(stop);
  ASSERT_TRUE(a && a->contains("ok")) << run.err;
  EXPECT_EQ((*a)["ok"]["success"], true);
  for (std::int64_t i = 0; i < lookups; ++i) EXPECT_EQ(err_of(run, i), R"(<ok [{"released":true}]>)") << i;
  for (std::int64_t i = 0; i < probes; ++i) {
    auto h = run.answer(1000 + i);
    ASSERT_TRUE(h && h->contains("ok")) << i;
    EXPECT_EQ((*h)["ok"]["probeError"], nullptr) << i;
  }
  std::size_t tier_runs = 0;
  for (const auto& r : f.records("quarnel-bridge"))
    tier_runs += !r.args.empty() && r.args[0] == "verify-mainline-tier";
  EXPECT_GE(tier_runs, static_cast<std::size_t>(lines));
  EXPECT_LT(tier_runs, static_cast<std::size_t>(lookups));
}

}  // namespace

// The commands that reach into the project (a task record, the bridge's tier report, the
// stop), through desk-driver, with stand-ins for `quarnel` and `quarnel-bridge` on a
// temporary PATH that record how they were started.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk-driver/driver.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/time.hpp"

namespace {

namespace fs = std::filesystem;
using desk_driver_test::call;
using desk_driver_test::DriverRun;
using desk_driver_test::Env;
using desk_driver_test::state_root_env;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;

// Each stand-in writes how it was started to a file of its own under $FAKE_LOG (whole, then
// renamed), then acts as its mode says. The session is field 6 of /proc/PID/stat, read after
// the command name in parentheses.
constexpr const char* FAKE_BODY = R"SH(
rec="$FAKE_LOG/${0##*/}.$$"
{
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'cwd=%s\n' "$(pwd -P)"
  printf 'pid=%s\n' "$$"
  stat=$(cat /proc/$$/stat)
  set -- ${stat##*\)}
  printf 'sid=%s\n' "$4"
  printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)"
} >"$rec.part"
mv "$rec.part" "$rec"
case "$mode" in
  report) printf '{"z":1,"max_allowed_tier":"T2","missing_conditions":["a"]}\n' ;;
  stopped) printf '  stopped\n\n'; printf 'note \377\n' >&2 ;;
  silent1) exit 1 ;;
  word2) printf 'word\n'; exit 2 ;;
  err3) printf 'out\n'; printf ' bad \377\n' >&2; exit 3 ;;
  garbage) printf 'garb\377' ;;
  killed) kill -KILL $$ ;;
  wait)
    i=0
    while [ ! -e "$FAKE_LOG/release" ] && [ "$i" -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
    if [ -e "$FAKE_LOG/release" ]; then echo released; else echo gave up; fi ;;
  release) : >"$FAKE_LOG/release"; printf '{}' ;;
esac
)SH";

struct Record {
  std::vector<std::string> args;
  std::string cwd, pid, sid, stdin_path;
};

// A project, a state root, a folder of stand-ins and the folder they record into.
class Family {
 public:
  Family() {
    fs::create_directories(bin());
    fs::create_directories(log());
    fs::create_directories(project());
    fs::create_directories(root() / "bus/tasks");
    write_program(bin() / "quarnel", "QUARNEL_MODE");
    write_program(bin() / "quarnel-bridge", "BRIDGE_MODE");
    // The same program under a name the policy refuses.
    write_program(bin() / "quarnel-bridge.sh", "BRIDGE_MODE");
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path log() const { return dir_ / "log"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path root() const { return dir_ / "state"; }

  // The driver's environment: the stand-ins first on PATH.
  Env env(const std::string& quarnel_mode, const std::string& bridge_mode = "report",
          const std::optional<std::string>& bridge_bin = std::nullopt) const {
    Env e = state_root_env(root());
    const char* path = std::getenv("PATH");
    e["PATH"] = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
    e["FAKE_LOG"] = log().string();
    e["QUARNEL_MODE"] = quarnel_mode;
    e["BRIDGE_MODE"] = bridge_mode;
    e["QUARNEL_PROJECT_DIR"] = project().string();
    e["QUARNEL_BRIDGE_BIN"] = bridge_bin.value_or((bin() / "quarnel-bridge").string());
    return e;
  }
  DriverRun drive(const std::string& input, const Env& env) const {
    return desk_driver_test::drive(input, env, project());
  }

  // What `program` recorded, one entry per start.
  std::vector<Record> records(const std::string& program) const {
    std::vector<Record> out;
    for (const auto& entry : fs::directory_iterator(log())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(program + ".", 0) != 0) continue;
      const std::string rest = name.substr(program.size() + 1);
      if (rest.empty() ||
          !std::all_of(rest.begin(), rest.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; }))
        continue;
      Record r;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") r.args.push_back(value);
        if (key == "cwd") r.cwd = value;
        if (key == "pid") r.pid = value;
        if (key == "sid") r.sid = value;
        if (key == "stdin") r.stdin_path = value;
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // Starts of any of the stand-ins.
  std::size_t started() const {
    return records("quarnel").size() + records("quarnel-bridge").size() + records("quarnel-bridge.sh").size();
  }
  void forget() const {
    for (const auto& entry : fs::directory_iterator(log())) fs::remove(entry.path());
  }

 private:
  static void write_program(const fs::path& p, const std::string& mode_var) {
    std::ofstream(p) << "#!/bin/sh\nmode=$" << mode_var << "\n" << FAKE_BODY;
    fs::permissions(p, fs::perms::owner_all);
  }
  TempDir dir_;
};

std::string err_of(const DriverRun& run, std::int64_t id) {
  auto a = run.answer(id);
  if (!a) return "<no answer>";
  return a->contains("err") ? (*a)["err"].get<std::string>() : "<ok " + (*a)["ok"].dump() + ">";
}

std::string arg(const std::string& key, const std::string& value) { return Json{{key, value}}.dump(); }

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
  auto run = f.drive(input, f.env("stopped", "report"));
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(err_of(run, static_cast<std::int64_t>(i)), cases[i].second) << '"' << cases[i].first << '"';

  // Only the clean id reached a bridge.
  EXPECT_EQ(f.started(), 1u);
  auto starts = f.records("quarnel-bridge");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"verify-mainline-tier", "ML-1.a_b"}));
  EXPECT_EQ(starts[0].cwd, f.project().string());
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

}  // namespace

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/proc.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_platform::process {
namespace {

using namespace std::chrono_literals;

bool ended(pid_t pid) { return quarnel_base::testing::process_ended(pid); }

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (ended(pid)) return true;
    ::usleep(20000);
  }
  return false;
}

Output sh(const std::string& script, Spec spec = {}) {
  spec.argv = {"sh", "-c", script};
  auto r = run(spec);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(r).value() : Output{};
}

TEST(Process, OutputsExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> code;
    int signal;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo hi; echo oops >&2", 0, 0, "hi\n", "oops\n"},
      {"exit 3", 3, 0, "", ""},
      {"printf 'no newline'; exit 1", 1, 0, "no newline", ""},
      {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
      // Standard input is /dev/null unless the caller gives input.
      {"cat; echo done", 0, 0, "done\n", ""},
  };
  for (const auto& c : cases) {
    const Output o = sh(c.script);
    EXPECT_EQ(o.exit_code, c.code) << c.script;
    EXPECT_EQ(o.signal, c.signal) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
    EXPECT_FALSE(o.timed_out);
  }
}

TEST(Process, LargeOutputsOnBothStreamsAndLargeInputDoNotDeadlock) {
  Spec spec;
  spec.input = std::string(1 << 20, 'x');
  const Output o = sh("cat; head -c 300000 /dev/zero >&2", spec);
  EXPECT_EQ(o.out.size(), 1u << 20);
  EXPECT_EQ(o.err.size(), 300000u);
  EXPECT_EQ(o.exit_code, 0);
  // A child that never reads its input still finishes.
  const Output ignored = sh("exit 0", spec);
  EXPECT_EQ(ignored.exit_code, 0);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  quarnel_base::testing::ScopedEnv env;
  env.set("QUARNEL_PROCESS_TEST_GONE", "still here");
  const quarnel_base::testing::TempDir dir;
  Spec spec;
  spec.env = {{"QUARNEL_PROCESS_TEST", "a b"}, {"QUARNEL_PROCESS_TEST_GONE", std::nullopt}};
  spec.cwd = dir.path();
  const Output o = sh("echo \"$QUARNEL_PROCESS_TEST|${QUARNEL_PROCESS_TEST_GONE-unset}\"; pwd -P", spec);
  EXPECT_EQ(o.out, "a b|unset\n" + std::filesystem::canonical(spec.cwd).string() + "\n");
}

TEST(Process, TimeLimitKillsTheWholeGroupAndReaps) {
  Spec spec;
  spec.time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Output o = sh("sleep 30 & echo $!; sleep 30", spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, std::nullopt);
  // The background sleep went with its group.
  EXPECT_TRUE(ends_soon(std::stoi(o.out)));
}

TEST(Process, NewSessionAndStartFailures) {
  Spec spec;
  spec.new_session = true;
  const Output o = sh("ps -o sid= -p $$; echo $$", spec);
  std::istringstream lines(o.out);
  std::string sid, pid;
  lines >> sid >> pid;
  if (!sid.empty()) {
    EXPECT_EQ(sid, pid);
  }

  Spec absent;
  absent.argv = {"quarnel-no-such-program-here"};
  auto missing = run(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(run(Spec{}));
}

// A helper left running in the background keeps the program's pipes open; the run still
// answers once the program has exited and its group had the grace, with what was written by
// then. The time limit only guards the test: without the grace the run would wait for the
// helper until it.
TEST(Process, AnswersOnceTheProgramExitedWhatItsHelpersStillHold) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    const char* out;
  };
  const Case cases[] = {
      // What the helper writes within the grace is part of the answer.
      {"(sleep 0.05; echo late; exec sleep 30 >/dev/null 2>&1) & echo $! >&2; echo early", 5s,
       "early\nlate\n"},
      // One that says nothing within it is not waited for.
      {"sleep 30 & echo $! >&2; echo early", 100ms, "early\n"},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.time_limit = 8s;
    spec.exit_grace = c.grace;
    const Output o = sh(c.script, spec);
    EXPECT_FALSE(o.timed_out) << c.script;
    EXPECT_EQ(o.exit_code, 0) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    const pid_t helper = std::atoi(o.err.c_str());
    ASSERT_GT(helper, 0) << c.script << ": " << o.err;
    EXPECT_FALSE(ended(helper)) << "a helper outlives the program's answer: " << c.script;
    ::kill(helper, SIGKILL);
  }
}

// Past the output limit each stream keeps its first and last halves and counts the rest.
TEST(Process, OutputLimitKeepsHeadAndTail) {
  std::string full;
  for (int i = 1; i <= 20000; ++i) full += std::to_string(i) + "\n";
  struct Case {
    std::size_t limit;
    bool cut;
  };
  for (const Case c :
       {Case{full.size() + 1, false}, Case{full.size(), false}, Case{1000, true}, Case{7, true}}) {
    Spec spec;
    spec.output_limit = c.limit;
    const Output o = sh("seq 1 20000; seq 1 20000 >&2", spec);
    for (const auto& [text, cut] : {std::pair{&o.out, &o.out_cut}, std::pair{&o.err, &o.err_cut}}) {
      if (!c.cut) {
        EXPECT_EQ(*text, full) << c.limit;
        EXPECT_EQ(cut->left_out, 0u) << c.limit;
        continue;
      }
      const std::size_t head = c.limit / 2, tail = c.limit - head;
      EXPECT_EQ(*text, full.substr(0, head) + full.substr(full.size() - tail)) << c.limit;
      EXPECT_EQ(cut->at, head) << c.limit;
      EXPECT_EQ(cut->left_out, full.size() - c.limit) << c.limit;
    }
  }
}

// At the application's end the programs run under a limit go with their groups, and no new
// one starts; a program run without a limit is not touched. In a child of its own, since the
// end holds for the rest of the process.
TEST(Process, TheEndKillsLimitedRunsAndRefusesNewOnes) {
  const quarnel_base::testing::TempDir dir;
  const auto pids = dir / "pids";
  const auto got = quarnel_base::testing::run_in_child(20s, [&] {
    std::optional<quarnel_base::Result<Output, std::string>> limited;
    std::thread runner([&] {
      Spec spec;
      spec.argv = {"sh", "-c",
                   "sleep 30 & echo $! > '" + pids.string() + ".part'; mv '" + pids.string() + ".part' '" +
                       pids.string() + "'; exec sleep 30"};
      spec.time_limit = 15s;
      limited = run(spec);
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(pids); ++i) ::usleep(10000);
    end_limited_runs();
    runner.join();
    std::string out;
    out += limited && *limited ? "killed signal " + std::to_string((*limited)->signal) : "no answer";
    std::ifstream in(pids);
    pid_t helper = 0;
    in >> helper;
    out += helper > 0 && ends_soon(helper) ? ", helper gone" : ", helper left";
    Spec again;
    again.argv = {"true"};
    again.time_limit = 1s;
    auto refused = run(again);
    out += refused ? ", started again" : ", refused: " + refused.error();
    again.time_limit.reset();
    auto unlimited = run(again);
    out += unlimited && unlimited->exit_code == 0 ? ", unlimited runs" : ", unlimited refused";
    return out;
  });
  EXPECT_EQ(quarnel_base::testing::child_output(got),
            "killed signal 9, helper gone, refused: the application is ending, unlimited runs");
}

// What the descriptor yields until its end (or, with `one_line`, its first line feed), or
// until `limit` passes.
std::string read_all(quarnel_base::UniqueFd& fd, bool one_line = false,
                     std::chrono::milliseconds limit = 10s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !(one_line && out.find('\n') != std::string::npos)) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Child start_sh(const std::string& script, StartSpec spec = {}) {
  spec.argv = {"sh", "-c", script};
  auto r = start(spec);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(r).value() : Child{};
}

TEST(Child, StreamsAreJoinedAsAsked) {
  StartSpec piped;
  piped.in = piped.out = piped.err = Stdio::Pipe;
  Child c = start_sh("read x; echo \"got $x\"; echo warn >&2", piped);
  const std::string line = "hello\n";
  ASSERT_EQ(::write(c.input().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  c.input().reset();
  EXPECT_EQ(read_all(c.output()), "got hello\n");
  EXPECT_EQ(read_all(c.error()), "warn\n");
  const auto status = c.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // Standard input is /dev/null by default; only piped streams have a caller's end.
  StartSpec out_only;
  out_only.out = Stdio::Pipe;
  Child quiet = start_sh("cat; echo done", out_only);
  EXPECT_FALSE(quiet.input());
  EXPECT_FALSE(quiet.error());
  EXPECT_EQ(read_all(quiet.output()), "done\n");

  // Standard error appended to a file keeps what the file held.
  const quarnel_base::testing::TempDir dir;
  const auto file = dir / "child.err";
  std::ofstream(file) << "before\n";
  StartSpec to_file;
  to_file.err_file = file;
  Child logged = start_sh("echo after >&2", to_file);
  ASSERT_TRUE(logged.wait_for(10s));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "before\nafter\n");
}

TEST(Child, SignalsWaitsAndEndsWithItsHandle) {
  Child c = start_sh("exec sleep 30");
  EXPECT_EQ(c.wait_for(0ms), std::nullopt);
  ASSERT_TRUE(c.signal(SIGTERM));
  const auto status = c.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  // Reaped: its id may belong to another process now, so nothing more is sent.
  EXPECT_FALSE(c.signal(SIGTERM));
  EXPECT_EQ(c.wait_for(0ms), status);

  // A child still running when its handle goes is killed and reaped.
  pid_t dropped = -1;
  {
    Child d = start_sh("exec sleep 30");
    dropped = d.pid();
    Child moved = std::move(d);
    EXPECT_EQ(moved.pid(), dropped);
  }
  EXPECT_TRUE(ended(dropped));

  // Leading its own group, the child takes its helpers with it.
  StartSpec grouped;
  grouped.out = Stdio::Pipe;
  grouped.own_group = true;
  Child g = start_sh("sleep 30 & echo $!; wait", grouped);
  const std::string first = read_all(g.output(), true);
  ASSERT_NE(first.find('\n'), std::string::npos);
  g.kill_and_reap();
  EXPECT_TRUE(ends_soon(std::stoi(first)));

  // Released, it outlives the handle.
  pid_t kept = -1;
  {
    Child r = start_sh("exec sleep 30");
    kept = r.pid();
    r.release();
  }
  EXPECT_FALSE(ended(kept));
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

TEST(Child, StartFailures) {
  StartSpec absent;
  absent.argv = {"quarnel-no-such-program-here"};
  auto missing = start(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(start(StartSpec{}));
}

}  // namespace
}  // namespace quarnel_platform::process

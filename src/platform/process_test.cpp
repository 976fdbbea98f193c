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

namespace quarnel_platform::process {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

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
  ::setenv("QUARNEL_PROCESS_TEST_GONE", "still here", 1);
  Spec spec;
  spec.env = {{"QUARNEL_PROCESS_TEST", "a b"}, {"QUARNEL_PROCESS_TEST_GONE", std::nullopt}};
  spec.cwd = std::filesystem::temp_directory_path();
  const Output o = sh("echo \"$QUARNEL_PROCESS_TEST|${QUARNEL_PROCESS_TEST_GONE-unset}\"; pwd -P", spec);
  EXPECT_EQ(o.out, "a b|unset\n" + std::filesystem::canonical(spec.cwd).string() + "\n");
  ::unsetenv("QUARNEL_PROCESS_TEST_GONE");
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
  const auto file =
      std::filesystem::temp_directory_path() / ("quarnel-child-err-" + std::to_string(::getpid()));
  std::ofstream(file) << "before\n";
  StartSpec to_file;
  to_file.err_file = file;
  Child logged = start_sh("echo after >&2", to_file);
  ASSERT_TRUE(logged.wait_for(10s));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "before\nafter\n");
  std::filesystem::remove(file);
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

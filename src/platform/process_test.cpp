#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarnel_platform::process {
namespace {

using namespace std::chrono_literals;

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
  const pid_t grandchild = std::stoi(o.out);
  // The background sleep went with its group: gone, or a zombie waiting for whoever adopted it.
  auto ended = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ended(grandchild);
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone);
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

}  // namespace
}  // namespace quarnel_platform::process

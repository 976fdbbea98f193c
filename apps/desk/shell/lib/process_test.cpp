#include "desk/shell/lib/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::window_shell::process {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROBE_OUT = "QUARNEL_TEST_RELAUNCH_OUT";
constexpr const char* PROBE_REPLACE = "QUARNEL_TEST_RELAUNCH_REPLACE";

// A copy of this test program started by the relaunch test below acts, before any test runs,
// as an application that is updated and relaunched: it names its file at start, has the file
// replaced, relaunches, and the new process writes down which file it runs and its arguments.
const bool PROBE = [] {
  const char* out = std::getenv(PROBE_OUT);
  if (out == nullptr) return false;
  if (const char* replacement = std::getenv(PROBE_REPLACE)) {
    const std::string& self = program_path();
    if (std::rename(replacement, self.c_str()) != 0) _exit(3);
    ::unsetenv(PROBE_REPLACE);
    _exit(spawn_self() ? 0 : 4);
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::ostringstream args;
  args << cmdline.rdbuf();
  std::error_code ec;
  std::string temp = std::string(out) + ".part";
  std::ofstream(temp, std::ios::binary) << fs::read_symlink("/proc/self/exe", ec).string() << '\n'
                                        << args.str();
  std::rename(temp.c_str(), out);
  _exit(0);
}();

TEST(Process, CmdlineSplitsAtNulAndKeepsEmptyArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_cmdline(std::string_view("prog\0a b\0\0last\0", 15)), (V{"prog", "a b", "", "last"}));
  EXPECT_EQ(split_cmdline(std::string_view("prog\0tail", 9)), (V{"prog", "tail"}));
  EXPECT_EQ(split_cmdline(""), V{});
}

TEST(Process, RelaunchStartsTheProgramFileNowInPlaceWithTheSameArguments) {
  ASSERT_FALSE(PROBE);
  quarnel_base::testing::TempDir dir;
  fs::copy_file(program_path(), dir / "desk");
  fs::copy_file(program_path(), dir / "desk.new");
  const fs::path out = dir / "relaunched.txt";
  const std::vector<std::string> argv = {(dir / "desk").string(), "first arg", "", "--last"};
  auto ran = quarnel_platform::process::run(
      {argv,
       {},
       {{PROBE_OUT, out.string()}, {PROBE_REPLACE, (dir / "desk.new").string()}},
       std::nullopt,
       false,
       std::chrono::seconds(30),
       std::chrono::milliseconds(200),
       std::nullopt});
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;

  // The relaunched process is nobody's child here; its note arrives when it does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto note = quarnel_base::read_file_bytes(out);
  ASSERT_TRUE(note) << "the relaunched program wrote nothing";
  // The file in place now, not the replaced one (which /proc would show as "(deleted)").
  std::string expected = (dir / "desk").string() + "\n";
  for (const auto& a : argv) expected += a + std::string(1, '\0');
  EXPECT_EQ(*note, expected);
}

}  // namespace
}  // namespace quarnel_desk::window_shell::process

/*
 * Tests the id cleaners through tables of input and expected result, and tests the stop run
 * against a shell script named quarnel that is placed first on PATH. The stop test checks two
 * things: the answer arrives while a background child is still alive, and a 3 MiB output reaches
 * the dialog as head, marker and tail.
 */
#include "desk/src/commands/project.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::commands {
namespace {

struct IdCase {
  std::string in;
  std::string out;  // the cleaned id, or the error text
  bool ok;
};

// The ASSERT on ok() stops the loop before the value or error of a mismatched result is read.
void expect_cleaned(quarnel_base::Result<std::string> (*clean)(std::string_view),
                    const std::vector<IdCase>& cases) {
  for (const auto& c : cases) {
    auto r = clean(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
  }
}

// The "t\xc3\xa9st" case shows that both bytes of é are dropped, not just one.
TEST(ProjectIds, TaskIdsKeepOnlyLettersDigitsDashAndUnderscore) {
  const std::vector<IdCase> cases = {
      {"T-1_a", "T-1_a", true},
      {"../x", "x", true},
      {" a.b/c d\n", "abcd", true},
      {"t\xc3\xa9st", "tst", true},
      {"/../..", "task id required", false},
      {"", "task id required", false},
  };
  expect_cleaned(sanitize_task_id, cases);
}

TEST(ProjectIds, MainLineIdsAreTrimmedAndNeverAnOption) {
  const std::string bad = "main_line_id contains unsupported characters";
  const std::vector<IdCase> cases = {
      {"ML-1.2_x", "ML-1.2_x", true},
      {" \t ML-7\u00a0\n", "ML-7", true},
      {"a-", "a-", true},
      {"", "main_line_id cannot be empty", false},
      {" \u2003 ", "main_line_id cannot be empty", false},
      {"ML 7", bad, false},
      {"ML/7", bad, false},
      {"caf\xc3\xa9", bad, false},
      {"ml\xff", bad, false},
      {"-x", "main_line_id cannot begin with \"-\"", false},
      {"  --help", "main_line_id cannot begin with \"-\"", false},
  };
  expect_cleaned(sanitize_main_line_id, cases);
}

// `quarnel stop` as the dialog gets it: the answer comes once `quarnel` itself exited,
// whatever helper it left holding its outputs, and a flood of output reaches the dialog as its
// head and tail with the count of what was left out.
TEST(StopRun, AnswersWhenQuarnelExitsAndBoundsWhatItPrinted) {
  quarnel_base::testing::TempDir dir;
  quarnel_base::testing::ScopedEnv env;
  const char* path = std::getenv("PATH");
  // The bin folder is prepended to PATH so that the spawned "quarnel" resolves to the script
  // written below.
  env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  std::filesystem::create_directories(dir / "bin");
  auto stand_in = [&](const std::string& body) {
    std::ofstream(dir / "bin/quarnel") << "#!/bin/sh\n" << body << "\n";
    // Setting owner_all makes the script executable.
    std::filesystem::permissions(dir / "bin/quarnel", std::filesystem::perms::owner_all);
  };

  // The background sleep inherits the script's outputs and keeps them open, so the run must answer
  // when the script exits, not at end of output. The sleep's pid goes to stderr.
  stand_in("sleep 30 & echo $! >&2\necho stopping");
  auto r = run_quarnel_stop(dir.path(), STOP_PHRASE);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"], "stopping");
  EXPECT_EQ((*r)["success"], true);
  const pid_t helper = std::atoi((*r)["stderr"].get<std::string>().c_str());
  ASSERT_GT(helper, 0) << *r;
  // Still running: the answer did not wait for it.
  EXPECT_EQ(::kill(helper, 0), 0);
  ::kill(helper, SIGKILL);

  const std::size_t flood = 3 * 1024 * 1024;
  // The whole stdout is "HEAD", then flood x's, then "TAIL": flood + 8 bytes. With the 128 KiB
  // limit, 3145728 + 8 − 131072 = 3014664 bytes are left out.
  stand_in("printf HEAD; head -c " + std::to_string(flood) +
           " /dev/zero | tr '\\0' x; printf TAIL; echo oops >&2");
  r = run_quarnel_stop(dir.path(), STOP_PHRASE);
  ASSERT_TRUE(r) << r.error();
  const std::string out = (*r)["stdout"];
  const std::string marker =
      "\n[... " + std::to_string(flood + 8 - STOP_OUTPUT_LIMIT) + " bytes left out ...]\n";
  EXPECT_EQ(out.size(), STOP_OUTPUT_LIMIT + marker.size());
  EXPECT_EQ(out.rfind("HEADxxx", 0), 0u);
  // The head is exactly half the limit, 65536 bytes, because every byte is ASCII and no character
  // boundary moves the cut.
  EXPECT_EQ(out.substr(STOP_OUTPUT_LIMIT / 2, marker.size()), marker);
  EXPECT_EQ(out.substr(out.size() - 7), "xxxTAIL");
  // The trailing newline from echo is trimmed away.
  EXPECT_EQ((*r)["stderr"], "oops");
}

}  // namespace
}  // namespace quarnel_desk::commands

#include "desk/src/commands/project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel_desk::commands {
namespace {

struct IdCase {
  std::string in;
  std::string out;  // the cleaned id, or the error text
  bool ok;
};

void expect_cleaned(quarnel_base::Result<std::string> (*clean)(std::string_view),
                    const std::vector<IdCase>& cases) {
  for (const auto& c : cases) {
    auto r = clean(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
  }
}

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

}  // namespace
}  // namespace quarnel_desk::commands

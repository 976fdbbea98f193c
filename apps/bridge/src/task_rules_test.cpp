/*
 * Holds the task rules to the shared case table: each of the three table-driven tests reads one
 * rule's list, fails outright when that list is empty, and compares the rule's answer on each
 * case's input with the case's expected field, tracing failures by case name. A fourth test holds
 * is_reviewer_author to a fixed list of raw byte texts that the table cannot carry.
 */
#include "bridge/src/task_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/src/testing/task_cases.hpp"

namespace quarnel_bridge::task_rules {
namespace {

using quarnel_base::Json;
using testing::case_name;
using testing::task_cases;

// Maps each Status to the text the case table writes for it, so the comparison is made on strings;
// "?" is reached only by a value outside the four enumerators.
const char* name_of(Status s) {
  switch (s) {
    case Status::Open:
      return "open";
    case Status::Claimed:
      return "claimed";
    case Status::InReview:
      return "in_review";
    case Status::Done:
      return "done";
  }
  return "?";
}

// An absent optional becomes JSON null, so a missing `by` or `review_mode` compares equal to a
// null in the table's expected verdict.
Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

TEST(TaskRules, TheStatusARecordNames) {
  const Json& cases = task_cases("statuses");
  // task_cases answers an empty array when the table or the rule is missing, so this stops the
  // test instead of letting it pass with no cases.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c, "record"));
    EXPECT_EQ(name_of(normalize(status_text(JsonView(c.at("record"))))), c.at("status"));
  }
}

TEST(TaskRules, TheVerdictAnEventCarries) {
  const Json& cases = task_cases("verdicts");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c, "event"));
    const auto got = verdict_of(JsonView(c.at("event")));
    const Json& want = c.at("verdict");
    // A mismatch in presence ends this case before the fields of a verdict that is not there are
    // read; a null expected verdict stands for an event that carries none.
    ASSERT_EQ(got.has_value(), !want.is_null());
    if (!got) continue;
    EXPECT_EQ(got->verdict, want.at("verdict"));
    EXPECT_EQ(or_null(got->by), want.at("by"));
    EXPECT_EQ(or_null(got->review_mode), want.at("review_mode"));
    EXPECT_EQ(got->passes(), want.at("passes"));
  }
}

TEST(TaskRules, WhetherAnAuthorIsAReviewer) {
  const Json& cases = task_cases("reviewers");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c, "by"));
    EXPECT_EQ(is_reviewer_author(c.at("by").get<std::string>()), c.at("reviewer"));
  }
}

// Text that no JSON reader hands over: bytes that are no UTF-8 are characters of their own,
// never a blank, and a cut sequence is never read past the end.
TEST(TaskRules, ReviewerAuthorsInBytesThatAreNoUtf8) {
  const struct {
    std::string by;
    bool reviewer;
  } cases[] = {
      {"code\xffreviewer", true}, {"code\xff\xffreviewer", false}, {"C2\xa0reviewer", false},
      {"\x80\x80_c2", true},      {"c2 architect\xe3\x80", true},  {"c2_\xc3", true},
      {"code\xf0\x9f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reviewer_author(c.by), c.reviewer) << c.by;
}

}  // namespace
}  // namespace quarnel_bridge::task_rules

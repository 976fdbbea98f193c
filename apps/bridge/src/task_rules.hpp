#pragma once
// The rules a task is judged by: the status its record names, the review verdicts its bus events
// carry, and whether a verdict's author counts as an independent reviewer. The page judges its
// cards by the same rules; tests/cases/task-rules.json holds the cases both are held to.
#include <optional>
#include <string>
#include <string_view>

#include "bridge/src/json_view.hpp"

namespace quarnel_bridge::task_rules {

enum class Status { Open, Claimed, InReview, Done };

// The record's status text (`status`, else `state`), trimmed and lower-cased; empty when it
// has none.
std::string status_text(const JsonView& task);
// The status a lower-cased status text stands for; a text it does not know is open.
Status normalize(std::string_view status_text);

inline constexpr std::string_view VERDICT_EVENT_KINDS[] = {"task_finalized_review", "dual_review_verdict_1",
                                                           "dual_review_verdict_2", "fix_blocked"};

struct Verdict {
  std::string kind;
  std::string verdict;
  std::optional<std::string> by;
  std::optional<std::string> review_mode;

  // "done" or "pass", in any case.
  bool passes() const;
};

// The verdict a bus event carries: an event whose text `kind` is a verdict kind and that holds a
// verdict text; nullopt for any other event or value.
std::optional<Verdict> verdict_of(const JsonView& event);

// Whether a verdict's author is reviewer-like: "b2", "c2", "reviewer", or "code" and "reviewer"
// with at most one character between them, stands alone in the text, and none of the words of
// the other roles does. A word stands alone between the ends of the text, "_", "-" and white
// space; case does not matter.
bool is_reviewer_author(std::string_view by);

}  // namespace quarnel_bridge::task_rules

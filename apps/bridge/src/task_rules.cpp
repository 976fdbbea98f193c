#include "bridge/src/task_rules.hpp"

#include <algorithm>
#include <initializer_list>

#include "quarnel-base/text.hpp"

namespace quarnel_bridge::task_rules {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// The bounds of a word are read as whole characters, so a blank outside ASCII bounds a word and
// a letter outside ASCII is one character, never the bytes it is written in.
bool is_bound(char32_t c) { return c == '_' || c == '-' || quarnel_base::is_unicode_space(c); }

bool bound_before(std::string_view s, std::size_t i) {
  return i == 0 || is_bound(quarnel_base::char_before(s, i).code);
}

bool bound_at(std::string_view s, std::size_t i) {
  return i == s.size() || is_bound(quarnel_base::char_at(s, i).code);
}

// Whether the word (lower-case ASCII) is written at s[i], in any case.
bool word_at(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower_ascii(s[i + k]) != word[k]) return false;
  return true;
}

bool alone_at(std::string_view s, std::size_t i, std::string_view word) {
  return word_at(s, i, word) && bound_at(s, i + word.size());
}

// "code", at most one character, "reviewer", starting at s[i].
bool code_reviewer_at(std::string_view s, std::size_t i) {
  if (!word_at(s, i, "code")) return false;
  std::size_t j = i + 4;
  if (alone_at(s, j, "reviewer")) return true;
  if (j == s.size()) return false;
  j += quarnel_base::char_at(s, j).bytes;
  return alone_at(s, j, "reviewer");
}

// Whether one of the words (or "code", at most one character, "reviewer") stands alone in s.
bool any_alone(std::string_view s, std::initializer_list<std::string_view> words, bool or_code_reviewer) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!bound_before(s, i)) continue;
    if (std::any_of(words.begin(), words.end(), [&](std::string_view w) { return alone_at(s, i, w); }))
      return true;
    if (or_code_reviewer && code_reviewer_at(s, i)) return true;
  }
  return false;
}

}  // namespace

std::string status_text(const JsonView& task) {
  return lower_ascii(first_text(task, {{"status"}, {"state"}}).value_or(std::string()));
}

Status normalize(std::string_view s) {
  if (s == "done" || s == "closed" || s == "completed") return Status::Done;
  if (s == "in_review" || s == "review" || s == "waiting_for_review" || s == "waiting_for_c2_verdict")
    return Status::InReview;
  if (s == "claimed" || s == "in_progress" || s == "active" || s == "working") return Status::Claimed;
  return Status::Open;
}

bool Verdict::passes() const {
  const std::string v = lower_ascii(verdict);
  return v == "done" || v == "pass";
}

std::optional<Verdict> verdict_of(const JsonView& event) {
  const auto kind = text_at(event, {"kind"});
  if (!kind || std::find(std::begin(VERDICT_EVENT_KINDS), std::end(VERDICT_EVENT_KINDS), *kind) ==
                   std::end(VERDICT_EVENT_KINDS))
    return std::nullopt;
  auto verdict = first_text(event, {{"verdict"}, {"detail", "verdict"}});
  if (!verdict) return std::nullopt;
  return Verdict{
      std::move(*kind),
      std::move(*verdict),
      first_text(event, {{"by"},
                         {"reviewer"},
                         {"agent_role"},
                         {"detail", "by"},
                         {"detail", "reviewer"},
                         {"detail", "agent_role"}}),
      first_text(event,
                 {{"review_mode"}, {"reviewMode"}, {"detail", "review_mode"}, {"detail", "reviewMode"}}),
  };
}

bool is_reviewer_author(std::string_view by) {
  return any_alone(by, {"b2", "c2", "reviewer"}, true) &&
         !any_alone(
             by, {"a1", "a2", "a3", "a4", "coo", "cao", "ceo", "pm", "architect", "engineer", "impl", "c1"},
             false);
}

}  // namespace quarnel_bridge::task_rules

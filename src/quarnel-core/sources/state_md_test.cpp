/*
 * Pins state_md's rules with tables of named cases. The cases cover the labelled bullets, the
 * section fallback with its archived headings and section numbers, first_bold's span ends, and
 * looks_archived's substrings. They also cover how load treats a missing, oversized or non-UTF-8
 * file and a directory at the file's path. Limits are checked with multibyte characters, so they
 * must count characters, not bytes.
 */
#include "quarnel-core/sources/state_md.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::sources::state_md {
namespace {

namespace fs = std::filesystem;

// Concatenates n copies; times("é", 100) is 100 characters but 200 bytes, which tells a character
// limit apart from a byte limit.
std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the object parse returns; an empty optional gives null.
Json want(std::optional<std::string> phase, std::optional<std::string> summary) {
  Json out = Json::object();
  out["phase"] = phase ? Json(*phase) : Json(nullptr);
  out["summary"] = summary ? Json(*summary) : Json(nullptr);
  return out;
}

// 39 characters, above the 30 that state_md needs before a line counts as prose.
const std::string PROSE = "The ingest worker keeps a retry budget.";  // long enough to be prose

// A bullet that fills the phase stops the section pass, so in the first case the section's prose
// never becomes a summary. A value is cut at its first full stop only after it is found non-empty.
// So "release 1.2" gives "release 1", and ".hidden" fills the slot with an empty text that keeps
// later bullets out.
TEST(StateMdParse, BulletsFillTheirSlots) {
  struct Case {
    const char* name;
    std::string text;
    Json want;
  } cases[] = {
      {"bold phase cut at its first full stop; no section pass",
       "- Current phase: **Sprint 3 — hardening**. Then more.\n## Other — x\n" + PROSE + "\n",
       want("Sprint 3 — hardening", std::nullopt)},
      {"a version number's full stop ends the sentence", "- Current phase: release 1.2\n",
       want("release 1", {})},
      {"an ideographic full stop ends it too", "- Current phase: 第一阶段。下一步\n", want("第一阶段", {})},
      {"underscores right after the colon go", "- Current phase:_wrapped_\n", want("wrapped", {})},
      {"after a blank the first underscore stays", "- Current phase: _wrapped_\n", want("_wrapped", {})},
      {"backticks go", "- Current phase: `build` step\n", want("build step", {})},
      {"no blank after the hyphen, or a small c: ignored",
       "-Current phase: a\n- current phase: b\n-  Current phase: c\n", want({}, {})},
      {"indented bullets count", "   - Current phase: indented   \n", want("indented", {})},
      {"an empty value leaves the slot to a later bullet",
       "- Current phase: ** **\n- Current phase: second\n- Current phase: third\n", want("second", {})},
      {"a value starting with a full stop fills the slot with nothing",
       "- Current phase: .hidden\n- Current phase: later\n## Heading\n", want("", {})},
      {"both labels", "- Phase judgment: On track. Two reviews open.\n- Current phase: Build\n",
       want("Build", "On track")},
      {"phase limit in characters", "- Current phase: " + times("é", 100) + "\n", want(times("é", 80), {})},
      {"summary limit in characters", "- Current phase: p\n- Phase judgment: " + times("ü", 250) + "\n",
       want("p", times("ü", 200))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

// The section pass runs only when no bullet gave a phase. A long prose line there replaces a
// bullet's summary, while a bold span only fills an empty one. "#### Deep" is no heading, since
// its fourth character is not a blank. A leading word like "3.1" or "P2" is dropped only when it
// holds a digit and nothing but digits, capitals and full stops.
TEST(StateMdParse, FirstSectionThatIsNotArchivedDecides) {
  struct Case {
    const char* name;
    std::string text;
    Json want;
  } cases[] = {
      {"heading number and em dash go; the prose line replaces the judgment",
       "- Phase judgment: Steady.\n## 2. Build — week 4\n\n" + PROSE + "\n", want("Build", PROSE)},
      {"no prose line long enough: the judgment stays",
       "- Phase judgment: Steady.\n## 2. Build — week 4\nshort line\n", want("Build", "Steady")},
      {"archived headings are skipped",
       "## Update 2026-12-15 (UTC)\n" + PROSE +
           "\n## Notes edt\nx\n## 状态更新\nx\n## Outcome\nx\n"
           "### 3.1 Sprint — x\nbody\n",
       want("Sprint", std::nullopt)},
      {"numbering words", "## P2 Review\n", want("Review", {})},
      {"a word with small letters is no number", "## Beta2 Plan\n", want("Beta2 Plan", {})},
      {"a date written with hyphens is no number", "## 2026-01-05 Plan\n", want("2026-01-05 Plan", {})},
      {"letters alone are no number", "## AB Plan\n", want("AB Plan", {})},
      {"nothing before the em dash: the whole title", "## — only a dash\n", want("— only a dash", {})},
      {"one or four hashes are no heading; indented two are", "# Title\n#### Deep\n  ## Indented\n",
       want("Indented", {})},
      {"no blank after the hashes is no heading", "##Tight\n", want({}, {})},
      {"lines before the first heading are no body", PROSE + "\n## Plan\n", want("Plan", {})},
      {"list items, tables, quotes and headings are not prose",
       "## Plan\n- " + PROSE + "\n* " + PROSE + "\n| " + PROSE + "\n> " + PROSE +
           "\n>Quoted without a blank is prose here\n",
       want("Plan", ">Quoted without a blank is prose here")},
      {"cleaning comes before the length test",
       "## Plan\n`" + times("a", 26) + "` **x**\n" + "`code` and **bold** and a few more words.\n",
       want("Plan", "code and bold and a few more words.")},
      {"prose length counted in characters", "## Plan\n" + times("ö", 29) + "\n" + times("ä", 30) + "\n",
       want("Plan", times("ä", 30))},
      {"prose limit in characters", "## Plan\n" + times("ü", 250) + "\n", want("Plan", times("ü", 200))},
      {"heading limit in characters", "## " + times("ß", 100) + "\n", want(times("ß", 80), {})},
      {"only list items: the first bold span",
       "## Plan\n- [x] done\n- **Goal: ship the parser**\n- [ ] **later**\n",
       want("Plan", "Goal: ship the parser")},
      {"a bold span does not replace the judgment", "- Phase judgment: Steady.\n## Plan\n- **Goal**\n",
       want("Plan", "Steady")},
      {"the last section ends at the end of the file", "## Plan\n" + PROSE, want("Plan", PROSE)},
      {"nothing usable", "plain text\n\n- a list\n", want({}, {})},
      {"only archived sections keep the judgment", "- Phase judgment: Steady\n## Log UTC\n" + PROSE,
       want({}, "Steady")},
  };
  // In the cleaning case, the first line is 34 characters raw but 28 once the backticks and
  // markers go. It falls below 30, so the next line wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

// "**** **y**" shows an empty span being skipped: the search resumes after the first pair's
// closing marker and finds y. An unclosed span that trims to nothing gives no text.
TEST(StateMdFirstBold, SpansAndTheirEnds) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"a **b** c", "b"},
      {"** ** then **x**", "x"},
      {"**** **y**", "y"},
      {"**  unclosed tail  ", "unclosed tail"},
      {"**   ", std::nullopt},
      {"no bold", std::nullopt},
      {"**across\nlines**", "across\nlines"},
      {"**" + times("ø", 200) + "**", times("ø", 160)},
  };
  for (const auto& c : cases) EXPECT_EQ(first_bold(c.text), c.want) << c.text;
}

// "## Outcome" matches through the letters "utc" inside "outcome". Cyrillic look-alike letters and
// spaced-out letters do not match.
TEST(StateMdLooksArchived, SubstringsInAnyAsciiCase) {
  struct Case {
    const char* heading;
    bool want;
  } cases[] = {
      {"## Notes (UTC)", true}, {"## notes utc", true}, {"### EDT", true}, {"## 更新 log", true},
      {"## Outcome", true},     {"## Plan", false},     {"## Uтс", false}, {"## U T C", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_archived(c.heading), c.want) << c.heading;
}

// load reads .quarnel/STATE.md below the given directory and gives nulls whenever it cannot read
// it.
TEST(StateMdLoad, ReadsTheProjectFileOrGivesNulls) {
  quarnel_base::testing::TempDir tmp;
  const Json nulls = want({}, {});
  EXPECT_EQ(load(tmp.path()), nulls);  // no .quarnel folder
  fs::create_directories(tmp / ".quarnel");
  const fs::path file = tmp / ".quarnel" / "STATE.md";
  std::ofstream(file) << "- Current phase: Build\n";
  EXPECT_EQ(load(tmp.path()), want("Build", {}));
  // Up to its size limit the file is read; past it, it is unreadable (a sparse tail of zeros).
  fs::resize_file(file, MAX_FILE_BYTES);
  EXPECT_EQ(load(tmp.path()), want("Build", {}));
  fs::resize_file(file, MAX_FILE_BYTES + 1);
  EXPECT_EQ(load(tmp.path()), nulls);
  // Opening the stream truncates the file, so only this line with its 0xff byte remains; invalid
  // UTF-8 gives nulls.
  std::ofstream(file) << "- Current phase: Build \xff\n";
  EXPECT_EQ(load(tmp.path()), nulls);
  fs::remove(file);
  // A directory at the file's path reads as unreadable too.
  fs::create_directory(file);
  EXPECT_EQ(load(tmp.path()), nulls);
}

}  // namespace
}  // namespace quarnel_core::sources::state_md

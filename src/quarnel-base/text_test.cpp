#include "quarnel-base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel_base {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated sequence is one replacement, the byte after it survives.
      {"\xE2\x82"
       "x",
       false,
       "\xEF\xBF\xBD"
       "x"},
      // Overlong and surrogate encodings are invalid.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F", false, "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\r\n x \n", "x", "x \n", "\t\r\n x"},
      {"\xC2\xA0"
       "x"
       "\xE3\x80\x80",
       "x", "x\xE3\x80\x80", "\xC2\xA0x"},
      {"\xE2\x80\xA8\xE2\x80\x89", "", "", ""},
      // Zero-width space is not white space.
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

TEST(SplitLines, CarriageReturnsAndUnterminatedLastLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a"), V{"a"});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("\n\n"), (V{"", ""}));
  EXPECT_EQ(split_lines("a\r\r\nb\r"), (V{"a\r", "b\r"}));
}

TEST(Chars, CountAndTakeByCharactersNotBytes) {
  const std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80!";
  EXPECT_EQ(char_count(s), 7u);
  EXPECT_EQ(take_chars(s, 2), "h\xC3\xA9");
  EXPECT_EQ(take_chars(s, 6), "h\xC3\xA9llo\xF0\x9F\x98\x80");
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 100), s);
}

}  // namespace
}  // namespace quarnel_base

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

// Characters read forwards and backwards: a byte that begins no valid sequence, a sequence cut
// short and a stray continuation byte each read as one U+FFFD of one byte, never past the text.
TEST(Chars, OneCharacterAtATimeEitherWay) {
  struct Case {
    std::string s;
    std::size_t at;
    Char forward, backward;  // the character at s[at], and the one that ends before it
  };
  const std::vector<Case> cases = {
      {"ab", 1, {'b', 1}, {'a', 1}},
      {"x\xC3\xA9y", 1, {0xE9, 2}, {'x', 1}},
      {"x\xC3\xA9y", 3, {'y', 1}, {0xE9, 2}},
      {"\xF0\x9F\x98\x80!", 0, {0x1F600, 4}, {0, 0}},
      {"\xF0\x9F\x98\x80!", 4, {'!', 1}, {0x1F600, 4}},
      {"a\xFF"
       "b",
       1,
       {0xFFFD, 1},
       {'a', 1}},
      {"a\xFF"
       "b",
       2,
       {'b', 1},
       {0xFFFD, 1}},
      // A sequence cut short by the end of the text, or by a byte that does not continue it.
      {"a\xE3\x80", 1, {0xFFFD, 1}, {'a', 1}},
      {"a\xE3\x80", 3, {0, 0}, {0xFFFD, 1}},
      {"\xE3\x80z", 2, {'z', 1}, {0xFFFD, 1}},
      // A continuation byte with no lead, and more continuation bytes than one character holds.
      {"\xA0", 0, {0xFFFD, 1}, {0, 0}},
      {"\xA0", 1, {0, 0}, {0xFFFD, 1}},
      {"\xC3\xA9\xA9", 3, {0, 0}, {0xFFFD, 1}},
      {"\xF0\x9F\x98\x80\x80", 5, {0, 0}, {0xFFFD, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.s) + " at " + std::to_string(c.at));
    if (c.at < c.s.size()) {
      const Char f = char_at(c.s, c.at);
      EXPECT_EQ(f.code, c.forward.code);
      EXPECT_EQ(f.bytes, c.forward.bytes);
    }
    if (c.at > 0) {
      const Char b = char_before(c.s, c.at);
      EXPECT_EQ(b.code, c.backward.code);
      EXPECT_EQ(b.bytes, c.backward.bytes);
    }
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

/*
 * Tests the JSON helpers with table-driven cases: integer reading bounded by the signed 64-bit
 * range, the first non-empty string among alternative keys, parsing that never throws and keeps
 * key order, and a nesting-depth limit that counts only brackets outside strings.
 */
#include "quarnel-core/util/json.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::util {
namespace {

TEST(JsonInt, SignedSixtyFourBitRule) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as_i64(Json::parse(c.text)), c.want) << c.text;
  EXPECT_EQ(get_i64(Json::parse(R"({"n":3})"), "n"), 3);
  EXPECT_EQ(get_i64(Json::parse(R"({"n":3})"), "m"), std::nullopt);
  EXPECT_EQ(get_i64(Json::parse("[3]"), "n"), std::nullopt);
}

TEST(JsonText, FirstNonEmptyStringAmongAlternativeKeys) {
  const Json obj = Json::parse(R"({"a":"","b":5,"c":"third","d":"fourth"})");
  // "a" is empty and "b" is not a string, so both are passed over; keys are tried in list order,
  // so "third" wins over "fourth".
  EXPECT_EQ(first_string(obj, {"a", "b", "c", "d"}), "third");
  EXPECT_EQ(first_string(obj, {"a", "b"}), std::nullopt);
  EXPECT_EQ(first_string(Json::parse("\"x\""), {"a"}), std::nullopt);
}

TEST(JsonParse, NeverThrows) {
  EXPECT_FALSE(parse_json("{"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("{} trailing"));
  auto v = parse_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":2})");  // insertion order kept
}

TEST(JsonParse, DepthLimitCountsOnlyTheDocumentsOwnNesting) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"7", true},
      {"[[[1]]]", true},
      {R"({"a":{"b":[{}]}})", false},
      {R"({"a":{"b":[]}})", true},
      // Brackets inside strings, escaped quotes included, are text.
      {R"({"a":"[[[[{{{{\"[[[["})", true},
      {R"(["\\",[[[]]]])", false},
      {std::string(100000, '[') + std::string(100000, ']'), false},
      {"[[[]]", false},  // malformed within the limit: still refused by the parser
  };
  // With a limit of 3, "[[[1]]]" sits exactly at the limit, while object, object, array, object
  // reaches four and is refused. Only 40 characters go into a failure message because one case is
  // 200000 characters long.
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text, 3).has_value(), c.parses) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace quarnel_core::util

#include "quarnel-base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel_base {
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
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text, 3).has_value(), c.parses) << c.text.substr(0, 40);
}

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonParse, DepthIsLimitedBeforeADocumentIsBuilt) {
  const std::size_t limit = JSON_DEPTH_LIMIT;
  struct Case {
    const char* what;
    std::string text;
    bool json;
  } cases[] = {
      {"arrays at the limit", nested(limit), true},
      {"arrays past it", nested(limit + 1), false},
      {"objects at the limit", nested_objects(limit), true},
      {"objects past it", nested_objects(limit + 1), false},
      {"far past it", nested(50000), false},
      // An ordered object that grows copies its members, so this one overflowed the stack
      // even before anything else touched the document.
      {"deep member then another key", "{\"deep\":" + nested(50000) + ",\"next\":1}", false},
      {"siblings each at the limit", "[" + nested(limit - 1) + "," + nested(limit - 1) + "]", true},
      {"brackets inside strings", "[\"" + std::string(2000, '[') + "\\\"{{\"]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.json) << c.what;
    EXPECT_EQ(parse_json_cut(c.text, 0).has_value(), c.json) << c.what;
    auto with_reason = parse_json_or_error(c.text);
    ASSERT_EQ(with_reason.ok(), c.json) << c.what;
    if (!c.json) {
      EXPECT_EQ(with_reason.error(), "nesting deeper than 512 levels") << c.what;
    }
  }
}

TEST(JsonParse, NulBytesAndAByteOrderMarkAreNotJson) {
  struct Case {
    std::string text;
    std::string fault;  // empty: JSON
  } cases[] = {
      // The reader takes a NUL for the end of its input, so the garbage behind it went unseen.
      {std::string("{\"a\":1}\0garbage", 15), "NUL byte at offset 7"},
      {std::string("{\"a\":\"x\0y\"}", 11), "NUL byte at offset 7"},
      {"\xEF\xBB\xBF{\"a\":1}", "byte-order mark at the start of the text"},
      {R"({"a":"x\u0000y"})", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_json_text(c.text);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.fault) << c.text;
    EXPECT_EQ(parse_json(c.text).has_value(), c.fault.empty()) << c.text;
    EXPECT_EQ(parse_json_cut(c.text, 2).has_value(), c.fault.empty()) << c.text;
    auto with_reason = parse_json_or_error(c.text);
    EXPECT_EQ(with_reason ? std::string() : with_reason.error(), c.fault) << c.text;
  }
  // A syntax error keeps the reader's own message.
  auto bad = parse_json_or_error("{oops");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

// An object of `keys` members named k0, k1, ...; every member whose number is a multiple of
// `repeat_every` is written again at the end with another value (none when 0).
std::string wide_object(std::size_t keys, std::size_t repeat_every) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (std::size_t i = 0; repeat_every > 0 && i < keys; i += repeat_every)
    s += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  s.back() = '}';
  return s;
}

// The document is built by a builder of our own (the library's looks up every new key among
// those before it); it must equal the library's, repeated keys included: the first place, the
// last value.
TEST(JsonParse, BuildsTheLibrarysDocument) {
  const std::string texts[] = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1,"x":{"y":[]}},"b":0,"a":[2,{"a":1,"a":2}]})",
      R"([{"k":1},{"k":2,"j":3,"k":4},[],{}])",
      R"({"":1,"a":2,"a":3,"é":4,"é":5})",
      R"("text")",
      "-0.5e3",
      wide_object(17, 0),
      wide_object(17, 1),
      wide_object(5000, 3),
      "{\"outer\":" + wide_object(300, 7) + ",\"outer\":" + wide_object(40, 2) + "}",
  };
  for (const auto& text : texts) {
    const std::string want = Json::parse(text).dump();
    const auto label = text.substr(0, 60);
    EXPECT_EQ(parse_json(text)->dump(), want) << label;
    EXPECT_EQ(parse_json_or_error(text)->dump(), want) << label;
    EXPECT_EQ(parse_json_cut(text, 1)->dump(), want) << label;
  }
  // A fault keeps the library's own message.
  for (const char* text : {"{oops", "[1,]", "{\"a\":1} 2", "", "[\"\\q\"]", "01"}) {
    std::string want;
    try {
      const Json parsed = Json::parse(text);
      (void)parsed;
    } catch (const Json::exception& e) {
      want = e.what();
    }
    auto got = parse_json_or_error(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

TEST(JsonParseCut, ATooDeepValueAtTheLevelIsDiscardedInItsPlace) {
  const std::string request = R"({"token":"t","args":{"a":1,"deep":)" + nested(50000) + R"(,"ok":)" +
                              nested(JSON_DEPTH_LIMIT) + R"(,"z":[1]},"x":)" + nested(50000) + "}";
  auto doc = parse_json_cut(request, 2);
  ASSERT_TRUE(doc);
  const Json& args = (*doc)["args"];
  std::vector<std::string> keys;
  for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "deep", "ok", "z"}));
  EXPECT_TRUE(args["deep"].is_discarded());
  EXPECT_EQ(args["ok"], *parse_json(nested(JSON_DEPTH_LIMIT)));
  EXPECT_EQ(args["z"], Json::array({1}));
  // A value above the level keeps its shape; what lies at the level inside it is cut.
  ASSERT_TRUE((*doc)["x"].is_array());
  ASSERT_EQ((*doc)["x"].size(), 1u);
  EXPECT_TRUE((*doc)["x"][0].is_discarded());
  EXPECT_EQ((*doc)["token"], "t");

  // Otherwise it reads as parse_json does.
  for (const char* text : {R"({"a":1,"b":[true,null,"s",2.5,-3],"a":{"c":{}}})", "7", "[]"})
    EXPECT_EQ(parse_json_cut(text, 2)->dump(), parse_json(text)->dump()) << text;
  for (const std::string& text : {std::string("{\"a\":") + nested(50000), std::string("{} {}")})
    EXPECT_FALSE(parse_json_cut(text, 2)) << text.substr(0, 20);
}

TEST(JsonByteArray, WritesTheTextTheArrayOfNumbersDumpsTo) {
  // Every byte value alone, all of them in one array, none, and a full terminal chunk whose
  // values wrap around (one, two and three digits side by side).
  std::vector<std::vector<std::uint8_t>> cases;
  for (unsigned v = 0; v < 256; ++v) cases.push_back({static_cast<std::uint8_t>(v)});
  std::vector<std::uint8_t> all(256);
  for (unsigned v = 0; v < 256; ++v) all[v] = static_cast<std::uint8_t>(v);
  cases.push_back(all);
  cases.push_back({});
  std::vector<std::uint8_t> chunk(4096);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + 3);
  cases.push_back(chunk);
  for (const auto& bytes : cases) {
    std::string out;
    append_byte_array(out, bytes);
    EXPECT_EQ(out, Json(bytes).dump()) << "bytes: " << bytes.size();
  }
}

TEST(JsonByteArray, AppendsAfterWhatTheTextHolds) {
  std::string out = "x(";
  append_byte_array(out, std::vector<std::uint8_t>{0, 10, 255});
  out += ")";
  EXPECT_EQ(out, "x([0,10,255])");
}

}  // namespace
}  // namespace quarnel_base

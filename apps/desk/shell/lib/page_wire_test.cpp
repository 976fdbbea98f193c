/*
 * Tests the page wire without a display: origin boundaries, invocation parsing and refusal,
 * routing by prefix, origin and token, deeply nested arguments, the exact reply and push texts,
 * and where the injected script carries its token. Expected scripts are compared as whole strings,
 * so any change to the delivery call's shape has to be made here too. Each table of cases reports
 * the failing case's text or label.
 */
#include "desk/shell/lib/page_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel_desk::window_shell::page_wire {
namespace {

TEST(Bridge, SameOriginNeedsTheWholeOrigin) {
  struct Case {
    const char* uri;
    bool same;
  };
  const Case cases[] = {
      {"quarnel://localhost", true},
      {"quarnel://localhost/", true},
      {"quarnel://localhost/index.html", true},
      {"quarnel://localhost?x=1", true},
      {"quarnel://localhost#top", true},
      {"quarnel://localhost.evil/index.html", false},
      {"quarnel://localhost:8080/", false},
      {"quarnel://localhos", false},
      {"https://quarnel://localhost/", false},
      {"http://127.0.0.1:1420/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.uri, ORIGIN), c.same) << c.uri;
  // Any origin works the same way: "14200" passes the prefix "1420", but the next character '0' is
  // not a boundary.
  EXPECT_TRUE(same_origin("http://127.0.0.1:1420/index.html", "http://127.0.0.1:1420"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:14200/", "http://127.0.0.1:1420"));
}

TEST(Bridge, InvocationKeepsArgumentOrderAndDefaultsToAnEmptyObject) {
  auto inv = parse_invocation(
      R"({"token":"t1","cmd":"pty_open","args":{"rows":24,"channel":{"__channel":7},"cols":80}})", "t1");
  ASSERT_TRUE(inv.ok()) << inv.error();
  EXPECT_EQ(inv->cmd, "pty_open");
  // The dumped text shows args kept in the order received, not sorted by key.
  EXPECT_EQ(inv->args.dump(), R"({"rows":24,"channel":{"__channel":7},"cols":80})");
  for (const char* text :
       {R"({"token":"t1","cmd":"qn_snapshot"})", R"({"token":"t1","cmd":"qn_snapshot","args":null})"}) {
    auto bare = parse_invocation(text, "t1");
    ASSERT_TRUE(bare.ok()) << text;
    EXPECT_EQ(bare->args, Json::object()) << text;
  }
  // Arguments that are not an object reach the dispatcher as they are; it refuses them itself.
  auto odd = parse_invocation(R"({"token":"t1","cmd":"qn_task","args":[1]})", "t1");
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->args.is_array());
}

TEST(Bridge, InvocationIsRefusedWithoutTheTokenOrACommand) {
  // Each text fails a different check: not JSON, not an object, a missing, wrong or non-string
  // token, and a missing, empty or non-string command.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"cmd":"qn_snapshot"})",
      R"({"token":"other","cmd":"qn_snapshot"})",
      R"({"token":1,"cmd":"qn_snapshot"})",
      R"({"token":"t1"})",
      R"({"token":"t1","cmd":""})",
      R"({"token":"t1","cmd":7})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_invocation(text, "t1").ok()) << text;
}

TEST(Bridge, ServiceNamesTakeTheShellsRoadAndOnlyFromThePage) {
  const std::string page = "quarnel://localhost/index.html";
  auto message = [](const char* cmd, const char* token = "t1") {
    return std::string(R"({"token":")") + token + R"(","cmd":")" + cmd + R"(","args":{"title":"x"}})";
  };
  struct Case {
    const char* what;
    const char* uri;
    std::optional<std::string> text;
    Road road;
  };
  // The "not the prefix" case shows the prefix is case-sensitive; the refused cases cover a forged
  // token, another origin, a null view uri and a message that is not a string.
  const Case cases[] = {
      {"the updater", page.c_str(), message("plugin:updater|check"), Road::Service},
      {"a dialog", page.c_str(), message("plugin:dialog|message"), Road::Service},
      {"an unknown service", page.c_str(), message("plugin:nope|x"), Road::Service},
      {"a command", page.c_str(), message("qn_snapshot"), Road::Command},
      {"not the prefix", page.c_str(), message("Plugin:updater|check"), Road::Command},
      {"a service without the token", page.c_str(), message("plugin:process|relaunch", "forged"),
       Road::Refused},
      {"a service from another origin", "https://example.invalid/", message("plugin:process|relaunch"),
       Road::Refused},
      {"a command from another origin", "https://example.invalid/", message("qn_snapshot"), Road::Refused},
      {"a service while nothing is shown", nullptr, message("plugin:updater|check"), Road::Refused},
      {"a message that is not a string", page.c_str(), std::nullopt, Road::Refused},
  };
  for (const auto& c : cases) {
    auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    Routed got = route(c.uri, ORIGIN, text, "t1");
    EXPECT_EQ(got.road, c.road) << c.what;
    if (c.road == Road::Refused) {
      EXPECT_FALSE(got.error.empty()) << c.what;
    } else {
      // An accepted message, on either road, carries its arguments through unchanged.
      EXPECT_EQ(got.invocation.args.dump(), R"({"title":"x"})") << c.what;
    }
  }
}

TEST(Bridge, AnArgumentNestedTooDeeplyStaysNamedForTheDispatcher) {
  // 50000 levels of brackets under "data" turn into a discarded value, while its sibling "n" still
  // parses to 1.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  auto inv =
      parse_invocation(R"({"token":"t1","cmd":"pty_write","args":{"data":)" + deep + R"(,"n":1}})", "t1");
  ASSERT_TRUE(inv.ok()) << inv.error();
  EXPECT_EQ(inv->cmd, "pty_write");
  EXPECT_TRUE(inv->args["data"].is_discarded());
  EXPECT_EQ(inv->args["n"], 1);
  // Anywhere else the message is refused whole, and nothing is built that deep.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {deep, "invalid invocation: not a JSON object"},
      {R"({"token":)" + deep + R"(,"cmd":"qn_snapshot"})",
       "invocation refused: not from the application's page"},
      {R"({"token":"t1","cmd":)" + deep + "}", "invalid invocation: no command name"},
      {std::string(R"({"token":"t1","cmd":"qn_snapshot"})") + std::string("\0", 1) + "x",
       "invalid invocation: not a JSON object"},
  };
  // Nesting too deep at the top, in the token or in the command refuses the message with the error
  // of whichever check meets it; a NUL followed by "x" after a valid object makes the whole text
  // not an object.
  for (const auto& c : cases) {
    auto refused = parse_invocation(c.text, "t1");
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(Bridge, RepliesAndPushesCarryJsonTextSafely) {
  EXPECT_EQ(reply_ok(Json::parse(R"({"b":1,"a":[null,true]})")), R"(o{"b":1,"a":[null,true]})");
  EXPECT_EQ(reply_error("Command x not found"), "eCommand x not found");
  // Bytes that are not UTF-8 (an agent's file) must not fail the answer.
  EXPECT_EQ(reply_ok(Json("a\xff")), "o\"a\xEF\xBF\xBD\"");
  // The JSON text travels as one string literal, so a quote or a line separator cannot end it.
  EXPECT_EQ(event_script("qn://snapshot", Json::parse(R"({"q":"\"</script>\u2028"})")),
            R"(window.__QUARNEL__&&window.__QUARNEL__.__deliver("e","qn://snapshot","{\"q\":\"\\\"</script>)"
            "\xE2\x80\xA8"
            R"(\"}");)");
  // The largest 64-bit value prints in full as the channel key, with no rounding.
  EXPECT_EQ(channel_script(18446744073709551615ull, Json::array({104, 105})),
            R"(window.__QUARNEL__&&window.__QUARNEL__.__deliver("c",18446744073709551615,"[104,105]");)");
  // Bytes written straight into the script make the same script as their array of numbers.
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255},
        std::vector<std::uint8_t>(4096, 34)})
    EXPECT_EQ(channel_bytes_script(3, bytes), channel_script(3, Json(bytes))) << bytes.size();
  EXPECT_EQ(channel_close_script(7), R"(window.__QUARNEL__&&window.__QUARNEL__.__deliver("x",7,"");)");
}

TEST(Bridge, InjectedScriptCarriesItsTokenOnlyInsideItsClosure) {
  std::string token = new_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_token());
  std::string script = injected_script(token);
  // The token appears only as the final call's argument, and the script declares no TOKEN constant
  // of its own.
  EXPECT_NE(script.find("})(\"" + token + "\");"), std::string::npos);
  EXPECT_EQ(script.find("const TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace quarnel_desk::window_shell::page_wire

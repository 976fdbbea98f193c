/*
 * Tests where keys come from, how probing reports each answer, and how snippet scrubs keys. The
 * tests use the real process environment, local HTTPS servers and a temporary project directory.
 * The fixture clears every provider variable and gives a fresh project for the key file. The
 * probing tests point each provider's base at a path on a local server and set every variable to
 * one known key. They then check each row's status, that the key appears in no row, and, for
 * redirects, that the key never reaches the second server.
 */
#include "bridge/src/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/testing/https_server.hpp"
#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_bridge::keys {
namespace {

namespace fs = std::filesystem;
using quarnel_base::testing::ScopedEnv;
using quarnel_base::testing::TempDir;
using quarnel_platform::testing::HttpsServer;
using quarnel_platform::testing::SilentServer;

class ProbeKeys : public testing::Test {
 protected:
  void SetUp() override {
    // Every key variable starts unset, so keys from the machine running the tests cannot affect
    // the results.
    for (const auto& p : default_settings({}).providers)
      for (const auto& v : p.variables) env_.unset(v);
  }
  void key_file(const std::string& text) {
    fs::create_directories(project_ / ".quarnel" / "desk");
    // Writes the file at the path find_key reads for the provider with key_file set.
    std::ofstream(project_ / ".quarnel" / "desk" / "non-secret-kimi-key.json") << text;
  }
  ScopedEnv env_;
  TempDir project_;
};

TEST_F(ProbeKeys, WhereTheKeyComesFrom) {
  const Settings s = default_settings(project_.path());
  // These indexes rely on the order in default_settings; the asserts below stop the test if the
  // order changes.
  const Provider& kimi = s.providers[4];
  const Provider& glm = s.providers[3];
  ASSERT_EQ(kimi.backend, "kimi");
  ASSERT_EQ(glm.backend, "glm");
  EXPECT_FALSE(find_key(kimi, project_.path()));

  key_file(R"({"api_key":"from-file"})");
  EXPECT_EQ(find_key(kimi, project_.path())->source, "key-file");
  EXPECT_EQ(find_key(kimi, project_.path())->value, "from-file");
  // An empty variable is skipped, so the key file still supplies the key.
  env_.set("MOONSHOT_API_KEY", "");  // empty counts as unset
  EXPECT_EQ(find_key(kimi, project_.path())->value, "from-file");
  env_.set("MOONSHOT_API_KEY", "from-var");
  EXPECT_EQ(find_key(kimi, project_.path())->source, "MOONSHOT_API_KEY");
  // A variable with a control character ends the search with no key, even though the file holds a
  // usable one.
  env_.set("MOONSHOT_API_KEY", "line\nfeed");  // cannot travel in a header: no key at all
  EXPECT_FALSE(find_key(kimi, project_.path()));
  env_.unset("MOONSHOT_API_KEY");
  // With the variable gone, a key file whose key holds a tab is refused too.
  key_file(R"({"api_key":"tab\tbed"})");
  EXPECT_FALSE(find_key(kimi, project_.path()));

  // glm reads ZAI_API_KEY, GLM_API_KEY and ZHIPUAI_API_KEY in that order; the first one with a
  // value wins, so GLM_API_KEY overrides ZHIPUAI_API_KEY once it is set.
  env_.set("ZHIPUAI_API_KEY", "third");
  EXPECT_EQ(find_key(glm, project_.path())->source, "ZHIPUAI_API_KEY");
  env_.set("GLM_API_KEY", "second");
  EXPECT_EQ(find_key(glm, project_.path())->value, "second");
}

// Each answer of the providers' key checks gives its status; the key, which the fake
// providers echo back, is in no row.
TEST_F(ProbeKeys, EachStatusFromALocalServer) {
  TempDir certs;
  HttpsServer server(certs.path());
  SilentServer silent;
  // codex and minimax echo this key in their bodies, which proves the snippets scrub it.
  const std::string key = "sk-test-0123456789abcdef";
  Settings s = default_settings(project_.path());
  s.ca_file = server.ca_file();
  // A short limit makes kimi, pointed at a server that never answers, come back STALE quickly.
  s.time_limit = std::chrono::milliseconds(1500);
  const std::map<std::string, std::pair<int, std::string>> replies{
      {"claude", {200, R"({"data":[{"id":"m"}]})"}},
      {"codex", {401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"}},
      {"minimax", {429, "slow down " + key}},
      {"glm", {503, "overloaded"}},
      {"deepseek", {403, "forbidden"}},
  };
  for (auto& p : s.providers) {
    if (p.backend == "kimi") {
      p.base = silent.url();
    } else {
      p.base = server.url("/" + p.backend);
      const auto& [status, body] = replies.at(p.backend);
      server.set("/" + p.backend + p.path, {status, body, std::nullopt, {}});
    }
    // Every variable holds the key, so each row names the provider's first variable, for example
    // glm:ZAI_API_KEY.
    for (const auto& v : p.variables) env_.set(v, key);
  }
  const Json rows = probe_all(s);
  ASSERT_EQ(rows.size(), 6u) << rows.dump();
  const std::map<std::string, std::string> want{
      {"claude:ANTHROPIC_API_KEY", "OK"},      {"codex:OPENAI_API_KEY", "INVALID"},
      {"minimax:MINIMAX_API_KEY", "DEGRADED"}, {"glm:ZAI_API_KEY", "DEGRADED"},
      {"kimi:MOONSHOT_API_KEY", "STALE"},      {"deepseek:DEEPSEEK_API_KEY", "INVALID"}};
  for (const Json& row : rows) {
    SCOPED_TRACE(row.dump());
    ASSERT_EQ(want.count(row["key_name"]), 1u);
    EXPECT_EQ(row["status"], want.at(row["key_name"]));
    // A snippet holds at most 160 characters, and a UTF-8 character is at most 4 bytes.
    EXPECT_LE(row["provider_response_snippet"].get<std::string>().size(), SNIPPET_CHARS * 4);
  }
  EXPECT_EQ(rows.dump().find(key), std::string::npos) << rows.dump();
  // rows[1] is codex by the provider order, and its snippet starts with the HTTP status.
  EXPECT_NE(rows[1]["provider_response_snippet"].get<std::string>().find("HTTP 401"), std::string::npos);
  EXPECT_EQ(server.hits("/claude/v1/models"), 1);

  // Without keys nothing is asked.
  for (const auto& p : s.providers)
    for (const auto& v : p.variables) env_.unset(v);
  for (const Json& row : probe_all(s)) EXPECT_EQ(row["status"], "MISSING");
  // The count is still 1: a provider without a key sends no request.
  EXPECT_EQ(server.hits("/claude/v1/models"), 1);
}

// A key check that is sent elsewhere reports the redirect; the key goes with none of the six.
TEST_F(ProbeKeys, NoKeyFollowsARedirect) {
  TempDir certs, other_certs;
  HttpsServer server(certs.path());
  HttpsServer other(other_certs.path());  // another port: another origin
  // The bundle trusts both servers, so a redirect that fails can only be because it was not
  // followed, not because a certificate was refused.
  std::ofstream(certs / "both.pem") << std::ifstream(server.ca_file()).rdbuf()
                                    << std::ifstream(other.ca_file()).rdbuf();
  const std::string key = "sk-redirected-0123456789";
  Settings s = default_settings(project_.path());
  s.ca_file = (certs / "both.pem").string();
  s.time_limit = std::chrono::milliseconds(3000);
  for (auto& p : s.providers) {
    p.base = server.url("/" + p.backend);
    other.set("/" + p.backend + p.path, {200, "{}", std::nullopt, {}});
    // claude gets a 307 and the others a 302; both count as a status other than 2xx and give
    // DEGRADED.
    server.set("/" + p.backend + p.path, {p.backend == "claude" ? 307 : 302,
                                          "",
                                          std::nullopt,
                                          {"Location: " + other.url("/" + p.backend + p.path)}});
    for (const auto& v : p.variables) env_.set(v, key);
  }
  const Json rows = probe_all(s);
  ASSERT_EQ(rows.size(), 6u) << rows.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Provider& p = s.providers[i];
    SCOPED_TRACE(p.backend);
    EXPECT_EQ(rows[i]["status"], "DEGRADED") << rows[i].dump();
    EXPECT_EQ(server.hits("/" + p.backend + p.path), 1);
    EXPECT_EQ(other.hits("/" + p.backend + p.path), 0);
    // The second origin saw no request, and the key is in nothing it recorded.
    EXPECT_EQ(other.last_request("/" + p.backend + p.path).find(key), std::string::npos);
  }
  // The header that is no key still goes along.
  EXPECT_NE(server.last_request("/claude/v1/models").find("\r\nanthropic-version: 2023-06-01\r\n"),
            std::string::npos);
  // The key header did reach the first server, which is the one the key belongs to.
  EXPECT_NE(server.last_request("/claude/v1/models").find("\r\nx-api-key: " + key + "\r\n"),
            std::string::npos);
}

// The replacement ends for every key and text, also a key inside its own replacement text,
// and what it gives never holds the key.
TEST(Snippet, EndsForEveryKeyAndNeverHoldsIt) {
  struct Case {
    std::string text, key, want;
  };
  const Case cases[] = {
      {"a key b", "key", "a *** b"},
      {"[key] and [key]", "[key]", "*** and ***"},
      {"y] y]", "y]", "*** ***"},
      {"k", "k", "***"},
      {"kkk", "kk", "[key]k"},
      // A blank made of a control character does not complete a key.
      {"sk\nab", "sk ab", "[key]"},
      {"sk-1 and sk-1sk-1", "sk-1", "[key] and [key][key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.key);
    auto got =
        quarnel_base::testing::run_in_child(std::chrono::seconds(10), [&] { return snippet(c.text, c.key); });
    EXPECT_EQ(quarnel_base::testing::child_output(got), c.want);
    // The key check runs only when the child returned a value.
    if (got) {
      EXPECT_EQ(got->find(c.key), std::string::npos);
    }
  }
}

TEST(Snippet, ScrubsTheKeyAndControlsAndCuts) {
  // The newline between b and KEYKEY becomes a blank, the leading and trailing blanks are trimmed,
  // and both copies of KEY are replaced.
  EXPECT_EQ(snippet("  a KEY b\nKEYKEY\t ", "KEY"), "a [key] b [key][key]");
  EXPECT_EQ(snippet(std::string(500, 'x'), "k", 5), "xxxxx");
  // \xFF is invalid, so it becomes the 3-byte replacement character; cutting to 2 characters keeps
  // the 2-byte é and that character.
  EXPECT_EQ(snippet("\xC3\xA9\xFF", "k", 2), "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarnel_bridge::keys

#include "bridge/src/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/testing/https_server.hpp"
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
    for (const auto& p : default_settings({}).providers)
      for (const auto& v : p.variables) env_.unset(v);
  }
  void key_file(const std::string& text) {
    fs::create_directories(project_ / ".quarnel" / "desk");
    std::ofstream(project_ / ".quarnel" / "desk" / "non-secret-kimi-key.json") << text;
  }
  ScopedEnv env_;
  TempDir project_;
};

TEST_F(ProbeKeys, WhereTheKeyComesFrom) {
  const Settings s = default_settings(project_.path());
  const Provider& kimi = s.providers[4];
  const Provider& glm = s.providers[3];
  ASSERT_EQ(kimi.backend, "kimi");
  ASSERT_EQ(glm.backend, "glm");
  EXPECT_FALSE(find_key(kimi, project_.path()));

  key_file(R"({"api_key":"from-file"})");
  EXPECT_EQ(find_key(kimi, project_.path())->source, "key-file");
  EXPECT_EQ(find_key(kimi, project_.path())->value, "from-file");
  env_.set("MOONSHOT_API_KEY", "");  // empty counts as unset
  EXPECT_EQ(find_key(kimi, project_.path())->value, "from-file");
  env_.set("MOONSHOT_API_KEY", "from-var");
  EXPECT_EQ(find_key(kimi, project_.path())->source, "MOONSHOT_API_KEY");
  env_.set("MOONSHOT_API_KEY", "line\nfeed");  // cannot travel in a header: no key at all
  EXPECT_FALSE(find_key(kimi, project_.path()));
  env_.unset("MOONSHOT_API_KEY");
  key_file(R"({"api_key":"tab\tbed"})");
  EXPECT_FALSE(find_key(kimi, project_.path()));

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
  const std::string key = "sk-test-0123456789abcdef";
  Settings s = default_settings(project_.path());
  s.ca_file = server.ca_file();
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
    EXPECT_LE(row["provider_response_snippet"].get<std::string>().size(), SNIPPET_CHARS * 4);
  }
  EXPECT_EQ(rows.dump().find(key), std::string::npos) << rows.dump();
  EXPECT_NE(rows[1]["provider_response_snippet"].get<std::string>().find("HTTP 401"), std::string::npos);
  EXPECT_EQ(server.hits("/claude/v1/models"), 1);

  // Without keys nothing is asked.
  for (const auto& p : s.providers)
    for (const auto& v : p.variables) env_.unset(v);
  for (const Json& row : probe_all(s)) EXPECT_EQ(row["status"], "MISSING");
  EXPECT_EQ(server.hits("/claude/v1/models"), 1);
}

TEST(Snippet, ScrubsTheKeyAndControlsAndCuts) {
  EXPECT_EQ(snippet("  a KEY b\nKEYKEY\t ", "KEY"), "a [key] b [key][key]");
  EXPECT_EQ(snippet(std::string(500, 'x'), "k", 5), "xxxxx");
  EXPECT_EQ(snippet("\xC3\xA9\xFF", "k", 2), "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarnel_bridge::keys

/*
 * Tests load against policy files written into a temporary project. The Policy fixture writes the
 * text to .quarnel/backend-policy.json and loads it back, and maps builds the expected three-map
 * result. The first test walks agent blocks through model choice, backend handling and fallback
 * filtering. The second checks the error text for missing, malformed, oversized and directory
 * files, and that a file exactly at the size limit still loads.
 */
#include "quarnel-core/sources/backend_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::sources::backend_policy {
namespace {

namespace fs = std::filesystem;

class Policy : public testing::Test {
 protected:
  Json load_text(const std::string& text) {
    fs::create_directories(tmp_ / ".quarnel");
    // Binary mode keeps the bytes as given, so the NUL and invalid UTF-8 cases reach the reader
    // unchanged.
    std::ofstream(file_, std::ios::binary) << text;
    return load(tmp_.path());
  }
  // Dumps {"agents": agents}, so each case only states the agents block.
  Json load_agents(const Json& agents) { return load_text(Json{{"agents", agents}}.dump()); }

  quarnel_base::testing::TempDir tmp_;
  fs::path file_ = tmp_ / ".quarnel" / "backend-policy.json";
};

// Builds the expected success result from three JSON texts, one per map.
Json maps(const char* backends, const char* models, const char* fallbacks) {
  Json out = Json::object();
  out["agent_backends"] = Json::parse(backends);
  out["agent_models"] = Json::parse(models);
  out["agent_fallbacks"] = Json::parse(fallbacks);
  return out;
}

TEST_F(Policy, AgentsGiveBackendsModelsAndFallbacksByShortCode) {
  struct Case {
    const char* name;
    const char* agents;
    Json want;
  } cases[] = {
      {"short codes and older names are not read",
       R"({"CEO":{"backend":"codex","model":"m"},"D1_PM":{"backend":"kimi"},"a1_ceo":{"backend":"x"}})",
       maps("{}", "{}", "{}")},
      {"the entry for the agent's backend decides",
       R"({"C1_Engineer_1":{"backend":"codex","models":{"codex":"gpt","claude":"opus"},"model":"other"}})",
       maps(R"({"C11":"codex"})", R"({"C11":"gpt"})", "{}")},
      {"no entry for the backend: model",
       R"({"C1_Engineer_1":{"backend":"codex","models":{"claude":"opus"},"model":"other"}})",
       maps(R"({"C11":"codex"})", R"({"C11":"other"})", "{}")},
      {"an entry that is no text decides too: no model",
       R"({"C1_Engineer_1":{"backend":"codex","models":{"codex":5},"model":"other"}})",
       maps(R"({"C11":"codex"})", "{}", "{}")},
      {"models that is no object: model", R"({"A1_CEO":{"backend":"claude","models":["opus"],"model":"m"}})",
       maps(R"({"CEO":"claude"})", R"({"CEO":"m"})", "{}")},
      {"no backend: model alone", R"({"B1_PM_1":{"model":"glm-4.6"}})",
       maps("{}", R"({"B11":"glm-4.6"})", "{}")},
      {"no backend looks up the empty name", R"({"B1_PM_1":{"models":{"":"blank"},"model":"m"}})",
       maps("{}", R"({"B11":"blank"})", "{}")},
      {"a backend that is no text counts as none",
       R"({"B1_PM_1":{"backend":7,"models":{"":"blank","7":"seven"}}})",
       maps("{}", R"({"B11":"blank"})", "{}")},
      {"an empty backend is recorded", R"({"A2_COO":{"backend":""}})", maps(R"({"COO":""})", "{}", "{}")},
      {"usable fallbacks, in order, model defaulting to empty",
       R"({"D1_Validator_1":{"fallbacks":[{"backend":"glm"},{"model":"x"},7,{"backend":"kimi","model":3},)"
       R"({"backend":"codex","model":"gpt"}]}})",
       maps("{}", "{}",
            R"({"D11":[{"backend":"glm","model":""},{"backend":"kimi","model":""},)"
            R"({"backend":"codex","model":"gpt"}]})")},
      {"no usable fallback leaves the agent out",
       R"({"D1_Validator_1":{"fallbacks":[]},"A1_CEO":{"fallbacks":[{"model":"x"},7]},"A2_COO":{"fallbacks":{}}})",
       maps("{}", "{}", "{}")},
      {"a malformed agent takes nothing from the others",
       R"({"A1_CEO":"claude","A2_COO":null,"A3_CAO":{"backend":"kimi"}})",
       maps(R"({"CAO":"kimi"})", "{}", "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as printed: the key order of the result and of each fallback entry is fixed.
    EXPECT_EQ(load_agents(Json::parse(c.agents)).dump(), c.want.dump());
  }
}

TEST_F(Policy, UnreadableOrMisshapenFilesGiveTheirErrorText) {
  // A well-formed error has exactly one key; anything else is dumped whole, so a mismatch shows
  // the full result.
  const auto error = [](const Json& r) { return r.size() == 1 ? r.value("error", "") : r.dump(); };
  // No file has been written yet, so the read fails with the system's reason.
  EXPECT_EQ(error(load(tmp_.path())), "read: No such file or directory");
  struct Case {
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {"[]", "missing agents block"},
      {"{}", "missing agents block"},
      {R"({"agents":[]})", "missing agents block"},
      {R"({"agents":null})", "missing agents block"},
      {"", "parse: "},
      {"{\"agents\":", "parse: "},
      {"{\"agents\":{}}\xff", "read: invalid UTF-8"},
      {std::string("{\"agents\":{}}\0", 14), "parse: "},
      {R"({"agents":)" + std::string(600, '[') + std::string(600, ']') + "}", "parse: "},
      {R"({"agents":{}})" + std::string(MAX_FILE_BYTES + 1 - 13, ' '), "read: File too large"},
  };
  // Only the prefix is compared, since the reason after it comes from the reader or parser.
  for (const auto& c : cases) {
    const std::string got = error(load_text(c.text));
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << testing::PrintToString(c.text) << " gave " << got;
    // A parse failure must carry the reader's reason on after the prefix, not an empty suffix.
    if (c.want_prefix == "parse: ") {
      EXPECT_GT(got.size(), c.want_prefix.size()) << "the reader's reason";
    }
  }
  // 13 is the length of {"agents":{}}, so this file is exactly MAX_FILE_BYTES long, and the
  // oversized case above is one byte more.
  const std::string at_limit = R"({"agents":{}})" + std::string(MAX_FILE_BYTES - 13, ' ');
  // Trailing spaces are whitespace to the parser, so the file at the limit loads as an empty
  // agents block.
  EXPECT_EQ(load_text(at_limit), maps("{}", "{}", "{}"));
  fs::remove(file_);
  // A directory in the file's place gives its own read error rather than the missing-file one.
  fs::create_directory(file_);
  EXPECT_EQ(error(load(tmp_.path())), "read: Is a directory");
}

}  // namespace
}  // namespace quarnel_core::sources::backend_policy

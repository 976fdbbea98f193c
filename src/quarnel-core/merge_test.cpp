#include "quarnel-core/merge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnel-base/agent_file.hpp"

namespace quarnel_core::merge {
namespace {

// The fixtures name GLM's platform by a placeholder: the name is a build setting.
constexpr std::string_view GLM_PLACEHOLDER = "{GLM_API_PLATFORM}";

Json fixture(const std::string& name) {
  auto text = quarnel_base::read_text_file(std::string(QUARNEL_SOURCE_DIR) +
                                           "/src/quarnel-core/testdata/merge/" + name);
  if (!text) {
    ADD_FAILURE() << "fixture missing: " << name;
    return Json();
  }
  const std::string_view platform = QUARNEL_GLM_API_PLATFORM;
  for (std::size_t at = 0; (at = text->find(GLM_PLACEHOLDER, at)) != std::string::npos; at += platform.size())
    text->replace(at, GLM_PLACEHOLDER.size(), platform);
  return Json::parse(*text);
}

const Json& input(const Json& inputs, const char* key) {
  static const Json null_json;
  auto it = inputs.find(key);
  return it == inputs.end() ? null_json : *it;
}

// A bridge report that a case leaves out is one no probe gave.
std::optional<Json> report(const Json& inputs, const char* key) {
  auto it = inputs.find(key);
  return it == inputs.end() ? std::nullopt : std::optional<Json>(*it);
}

// One merge over a case's inputs: the shared status base unless the case brings its own,
// and a quota report stored quota_age seconds ago when the case names an age.
Json run_case(const Json& inputs) {
  Json status = inputs.contains("status") ? inputs["status"] : fixture("status_base.json");
  if (inputs.contains("status_patch")) status.merge_patch(inputs["status_patch"]);
  std::optional<std::int64_t> quota_age;
  if (inputs.contains("quota_age")) quota_age = inputs["quota_age"].get<std::int64_t>();
  log_activity::LogActivity activity;
  if (const Json& a = input(inputs, "log_activity"); a.is_object())
    for (const auto& e : a.items()) activity[e.key()] = e.value().get<std::uint64_t>();
  return merge(MergeInputs{.status = std::move(status),
                           .quota = report(inputs, "quota"),
                           .quota_age_sec = quota_age,
                           .codex_live = input(inputs, "codex_live"),
                           .kimi_bal = input(inputs, "kimi_bal"),
                           .governance = report(inputs, "governance"),
                           .tasks = input(inputs, "tasks"),
                           .bus = input(inputs, "bus"),
                           .sprint = input(inputs, "sprint"),
                           .git = input(inputs, "git"),
                           .tokens = input(inputs, "tokens"),
                           .backend_policy = input(inputs, "backend_policy"),
                           .log_activity = std::move(activity)});
}

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& e : obj.items()) keys.push_back(e.key());
  return keys;
}

// Values are compared as dumped text, so the order of keys inside an object counts.
TEST(Merge, FixtureCases) {
  const Json cases = fixture("cases.json");
  ASSERT_TRUE(cases.is_array());
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json doc = run_case(c["inputs"]);
    const Json expect = c.value("expect", Json::object());
    const Json absent = c.value("absent", Json::array());
    const Json key_order = c.value("key_order", Json::object());
    for (const auto& e : expect.items()) {
      const Json::json_pointer ptr(e.key());
      ASSERT_TRUE(doc.contains(ptr)) << e.key();
      EXPECT_EQ(doc.at(ptr).dump(), e.value().dump()) << e.key();
    }
    for (const auto& p : absent) EXPECT_FALSE(doc.contains(Json::json_pointer(p.get<std::string>()))) << p;
    for (const auto& e : key_order.items()) {
      const Json::json_pointer ptr(e.key());
      ASSERT_TRUE(doc.contains(ptr)) << e.key();
      EXPECT_EQ(keys_of(doc.at(ptr)), e.value().get<std::vector<std::string>>()) << e.key();
    }
  }
}

// Every input missing or of the wrong type: the whole document, byte for byte.
TEST(Merge, DocumentFromNothingButTheBase) {
  const Json golden = fixture("minimal_document.json");
  const Json doc = run_case(golden["inputs"]);
  EXPECT_EQ(doc.dump(1), golden["expect"].dump(1));
}

TEST(Merge, MistypedInputsReadAsMissing) {
  const Json golden = fixture("minimal_document.json");
  Json inputs = golden["inputs"];
  for (const char* k : {"quota", "codex_live", "kimi_bal", "tasks", "tokens", "backend_policy", "governance"})
    inputs[k] = Json::array({1, "x"});
  for (const char* k : {"bus", "sprint", "git"}) inputs[k] = nullptr;
  // The bridge's reports are handed on whatever their type.
  Json expect = golden["expect"];
  expect["extended"]["providers"]["claude"]["source"] = "policy-cache";
  Json with_governance = Json::object();
  for (const auto& [k, v] : expect.items()) {
    if (k == "extended") with_governance["governance"] = Json::array({1, "x"});
    with_governance[k] = v;
  }
  expect = std::move(with_governance);
  EXPECT_EQ(run_case(inputs).dump(1), expect.dump(1));
}

TEST(Merge, GlmHintNamesThePlatformTheBuildChose) {
  const Json doc = run_case(Json::object());
  EXPECT_EQ(doc["extended"]["providers"]["glm"]["hint"],
            "GLM via " QUARNEL_GLM_API_PLATFORM "; no live quota API available.");
}

// A bridge report is handed on whatever its JSON type, null too; only an object with `error`, or
// no report at all, is a failure.
TEST(Merge, BridgeReportsOfAnyTypeAreHandedOn) {
  struct Case {
    const char* report;  // nullptr: no probe gave one
    bool failure;
  };
  const Case cases[] = {
      {"[1, 2]", false},
      {"42", false},
      {"\"text\"", false},
      {"null", false},
      {"true", false},
      {R"({"open": 3})", false},
      {R"j({"error": "rc=Some(2)"})j", true},
      {R"({"error": null, "open": 3})", true},
      {nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report ? c.report : "no report");
    Json inputs = Json::object();
    if (c.report) {
      inputs["quota"] = Json::parse(c.report);
      inputs["governance"] = Json::parse(c.report);
    }
    const Json doc = run_case(inputs);
    EXPECT_EQ(doc["extended"]["providers"]["claude"]["source"], c.failure ? "error" : "policy-cache");
    if (c.failure) {
      EXPECT_FALSE(doc.contains("governance"));
    } else {
      ASSERT_TRUE(doc.contains("governance"));
      EXPECT_EQ(doc["governance"].dump(), Json::parse(c.report).dump());
    }
  }
}

TEST(Merge, AgentsThatAreNotAnArrayOrNotObjectsAreLeftAlone) {
  Json inputs = Json::object();
  inputs["status"] = Json::parse(R"({"agents": {"short": "CEO"}, "queue": 3})");
  Json doc = run_case(inputs);
  EXPECT_EQ(doc["agents"].dump(), R"({"short":"CEO"})");
  EXPECT_EQ(doc["queue"], 3);
  EXPECT_EQ(doc["uptime_fmt"], "-");

  inputs["status"] = Json::parse(R"({"agents": [7, {"short": "CEO", "alive": true}]})");
  doc = run_case(inputs);
  EXPECT_EQ(doc["agents"][0], 7);
  EXPECT_EQ(doc["agents"][1]["state"], "idle");
}

}  // namespace
}  // namespace quarnel_core::merge

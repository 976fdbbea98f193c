/*
 * Tests four things: how backend names and probe statuses are read, which rule sets each backend's
 * row in compute_health, and that run_probe kills a hung bridge and its process group. Most tests
 * are case tables, each checked in a loop. compute_health's rows are flattened to one string each
 * by rows_text, so a whole expected row list compares at once. The last test writes a shell script
 * as the bridge and reads back the process ids it recorded.
 */
#include "desk/src/backend_health/backend_health.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "quarnel-base/testing/proc.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace {

using namespace quarnel_desk::backend_health;
using quarnel_base::Json;

// The name must begin with the backend's name once trimmed and lowered, so "x-claude" finds
// nothing. A key name such as "MOONSHOT_API_KEY" still finds kimi, because only its start is
// looked at.
TEST(BackendHealth, NamesAsWrittenAnywhereFindTheirBackend) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"Claude-P", "claude"},
      {"codex-mini", "codex"},
      {"Moonshot-Kimi", "kimi"},
      {"MOONSHOT_API_KEY", "kimi"},
      {" \tKimi-K2\n", "kimi"},
      {"glm-4.6", "glm"},
      {"MINIMAX_API_KEY", "minimax"},
      {"deepseek-chat", "deepseek"},
      {"OPENAI_API_KEY", std::nullopt},
      {"", std::nullopt},
      {"x-claude", std::nullopt},
      // Only ASCII capitals are lowered.
      {"\xc3\x89kimi", std::nullopt},
  };
  // The failing name is printed in quotes so that leading or trailing whitespace shows.
  for (const auto& [name, want] : cases) EXPECT_EQ(canon_backend(name), want) << '"' << name << '"';
}

// Only surrounding whitespace is trimmed, so "O K" stays unknown. STALE, INVALID and MISSING all
// count as unreachable.
TEST(BackendHealth, ProbeStatusesMapToStates) {
  const std::vector<std::pair<std::string, HealthState>> cases = {
      {"OK", HealthState::Healthy},          {" ok ", HealthState::Healthy},
      {"Degraded", HealthState::Degraded},   {"STALE", HealthState::Unreachable},
      {"invalid", HealthState::Unreachable}, {"MISSING\n", HealthState::Unreachable},
      {"REVOKED", HealthState::Unknown},     {"", HealthState::Unknown},
      {"O K", HealthState::Unknown},
  };
  // The states are compared through state_text so that a failure prints state names.
  for (const auto& [status, want] : cases)
    EXPECT_EQ(state_text(map_probe_status(status)), state_text(want)) << '"' << status << '"';
}

// One table case: its name labels failures through SCOPED_TRACE, and the three Json values are
// passed as they are to compute_health.
struct RowCase {
  std::string name;
  Json policy;
  Json probes;
  Json snapshot;
  // The six rows as "backend state source probed detail".
  std::vector<std::string> want;
};

// Besides flattening the rows, this checks that each row's keys come out in exactly the order
// backend, state, detail, source, probed.
std::vector<std::string> rows_text(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"backend", "state", "detail", "source", "probed"}));
    // The detail goes last, so an empty detail leaves a trailing space, as in "deepseek unknown
    // api-probe probed ".
    out.push_back(r["backend"].get<std::string>() + " " + r["state"].get<std::string>() + " " +
                  r["source"].get<std::string>() + " " + (r["probed"].get<bool>() ? "probed" : "-") + " " +
                  r["detail"].get<std::string>());
  }
  return out;
}

// These are the detail texts compute_health writes. In the expected rows, TARGET appears only for
// deepseek and CHEAP for the other backends the policy leaves out.
const std::string CHEAP = "cheap-only routing: not in active set (default_backend / default_models)";
const std::string TARGET = "target-only policy; not in runtime routing set";
const std::string NONE = "no API-key probe and no recent activity signal";
const std::string ACTIVE = "recent token activity in last 8h";

// The activity windows sit under extended.tokens_8h of the snapshot. A snapshot without that path,
// such as {"error": ...}, gives no activity.
Json tokens(Json windows) { return Json{{"extended", {{"tokens_8h", std::move(windows)}}}}; }

// Rule order is policy, then probe, then activity. In the second case, minimax and deepseek have
// OK probes and glm has activity, yet all three are disabled because the policy names only claude,
// codex and Kimi-K2. The backends it does name, but with nothing known about them, stay unknown.
TEST(BackendHealth, EachBackendTakesTheFirstRuleThatApplies) {
  const Json no_probes = Json::array();
  const Json no_snapshot = Json::object();
  // In the probe case, entries that are not objects or have no string key_name are skipped, and
  // CLAUDE_KEY " ok " wins over the later "claude" MISSING. A status that is not a string gives
  // unknown with detail ": hi". In the activity case, only a number above 0 counts (cost_usd
  // 0.0001 does), while -4, "12", true and a window that is not an object do not.
  const std::vector<RowCase> cases = {
      {"no policy, no probe, no activity: nothing is known",
       Json::object(),
       no_probes,
       {{"error", "cache not found"}},
       {"claude unknown none - " + NONE, "codex unknown none - " + NONE, "minimax unknown none - " + NONE,
        "glm unknown none - " + NONE, "kimi unknown none - " + NONE, "deepseek unknown none - " + NONE}},
      {"the policy disables what it does not name, before probes and activity",
       {{"default_backend", "claude"}, {"default_models", {{"codex", "x"}, {"Kimi-K2", 1}}}},
       Json::array({{{"key_name", "MINIMAX_API_KEY"}, {"status", "OK"}},
                    {{"key_name", "DEEPSEEK_API_KEY"}, {"status", "OK"}}}),
       tokens({{"glm", {{"input_tokens", 5}}}}),
       {"claude unknown none - " + NONE, "codex unknown none - " + NONE,
        "minimax disabled_by_policy policy - " + CHEAP, "glm disabled_by_policy policy - " + CHEAP,
        "kimi unknown none - " + NONE, "deepseek disabled_by_policy policy - " + TARGET}},
      {"a policy that names nothing disables all six",
       {{"default_backend", nullptr}, {"default_models", Json::array({"claude"})}},
       no_probes,
       no_snapshot,
       {"claude disabled_by_policy policy - " + CHEAP, "codex disabled_by_policy policy - " + CHEAP,
        "minimax disabled_by_policy policy - " + CHEAP, "glm disabled_by_policy policy - " + CHEAP,
        "kimi disabled_by_policy policy - " + CHEAP, "deepseek disabled_by_policy policy - " + TARGET}},
      {"a policy that is not an object, or lacks both keys, is no policy",
       Json::array({{{"default_backend", "claude"}}}),
       no_probes,
       tokens({{"deepseek", {{"cost_usd", 0.5}}}}),
       {"claude unknown none - " + NONE, "codex unknown none - " + NONE, "minimax unknown none - " + NONE,
        "glm unknown none - " + NONE, "kimi unknown none - " + NONE,
        "deepseek healthy activity - " + ACTIVE}},
      {"probes: status kept as written, snippet after it, first probe of a backend wins",
       {{"other", 1}},
       Json::array(
           {"not an object",
            {{"key_name", 5}, {"status", "OK"}},
            {{"key_name", "OPENAI_API_KEY"}, {"status", "OK"}},
            {{"key_name", "CLAUDE_KEY"}, {"status", " ok "}},
            {{"key_name", "claude"}, {"status", "MISSING"}},
            {{"key_name", "codex"}, {"status", "degraded"}, {"provider_response_snippet", "slow: 529"}},
            {{"key_name", "MINIMAX"}, {"status", "REVOKED"}, {"provider_response_snippet", ": : "}},
            {{"key_name", "glm"}, {"status", 1}, {"provider_response_snippet", "hi"}},
            {{"key_name", "MOONSHOT_API_KEY"}, {"status", "STALE"}},
            {{"key_name", "deepseek"}}}),
       tokens({{"claude", {{"input_tokens", 10}}}}),
       {"claude healthy api-probe probed  ok ", "codex degraded api-probe probed degraded: slow: 529",
        "minimax unknown api-probe probed REVOKED", "glm unknown api-probe probed : hi",
        "kimi unreachable api-probe probed STALE", "deepseek unknown api-probe probed "}},
      {"activity: any number above 0 in a window whose name finds the backend",
       Json::object(),
       no_probes,
       tokens({{"claude", {{"input_tokens", 0}, {"output_tokens", 0}, {"cost_usd", 0.0001}}},
               {"codex", {{"input_tokens", 0}, {"source", "live"}, {"flag", true}}},
               {"Moonshot-Kimi", {{"output_tokens", 3}}},
               {"glm", {{"input_tokens", -4}, {"cost_usd", "12"}}},
               {"minimax", 7},
               {"unknown", {{"input_tokens", 9}}}}),
       {"claude healthy activity - " + ACTIVE, "codex unknown none - " + NONE,
        "minimax unknown none - " + NONE, "glm unknown none - " + NONE, "kimi healthy activity - " + ACTIVE,
        "deepseek unknown none - " + NONE}},
      {"tokens_8h that is not an object counts for nothing",
       Json::object(),
       no_probes,
       tokens(Json::array({{{"claude", {{"input_tokens", 1}}}}})),
       {"claude unknown none - " + NONE, "codex unknown none - " + NONE, "minimax unknown none - " + NONE,
        "glm unknown none - " + NONE, "kimi unknown none - " + NONE, "deepseek unknown none - " + NONE}},
  };
  // Each case's name is kept as trace context, so a mismatch reports which case failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_text(compute_health(c.policy, c.probes, c.snapshot)), c.want);
  }
}

using quarnel_base::testing::process_ended;

// A key probe that never ends (a key replacement that loops, say) is killed with its group
// at the limit, and the strip is told why it has no probes.
TEST(BackendHealth, AKeyProbeThatNeverEndsIsKilledAtTheLimit) {
  // The script starts a background sleep and records its own pid and the sleep's pid. It prints an
  // unfinished JSON array, then loops forever, so only a kill at the time limit ends it.
  quarnel_base::testing::TempDir dir;
  const auto bridge = dir / "quarnel-bridge", pids = dir / "pids";
  std::ofstream(bridge) << "#!/bin/sh\nsleep 30 &\necho $$ $! > '" << pids.string()
                        << "'\nprintf '[{\"key_name\":\"claude\"'\nwhile :; do sleep 1; done\n";
  // owner_all makes the script executable, so run_probe can start it.
  std::filesystem::permissions(bridge, std::filesystem::perms::owner_all);
  quarnel_core::CoreConfig config{dir.path(), bridge, {}};

  const ProbeRun run = run_probe(config, std::chrono::milliseconds(300));
  EXPECT_EQ(run.error, "probe-api-keys timed out after 300 ms");
  // The partial "[{"key_name":"claude"" is not a whole array, so no probes are kept.
  EXPECT_EQ(run.probes, Json::array());
  std::ifstream in(pids);
  pid_t probe = 0, helper = 0;
  in >> probe >> helper;
  // A helper pid above 0 shows the script ran at least as far as writing the pid file.
  ASSERT_GT(helper, 0);
  // Ended, and its group with it.
  for (int i = 0; i < 200 && !process_ended(helper); ++i) ::usleep(10000);
  // The loop above gives the background sleep up to 2 s (200 × 10 ms) to end once its group is
  // killed.
  EXPECT_TRUE(process_ended(probe));
  EXPECT_TRUE(process_ended(helper));
}

}  // namespace

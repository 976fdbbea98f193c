// The real quarnel-bridge, started as the dashboard starts it, on a simulated workspace.
#include "bridge/src/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/src/keys.hpp"
#include "bridge/src/reports.hpp"
#include "platform/process.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_bridge::cli {
namespace {

namespace fs = std::filesystem;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// status stays -1 when the process could not be run or ended without an exit code.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run_program(const std::string& program, std::vector<std::string> args, const fs::path& cwd,
                Env env = {}) {
  quarnel_platform::process::Spec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.env = std::move(env);
  spec.time_limit = std::chrono::seconds(60);
  auto r = quarnel_platform::process::run(spec);
  // A launch failure's message goes into err, so the assertions that print err show why.
  if (!r) return {-1, "", r.error()};
  return {r->exit_code.value_or(-1), r->out, r->err};
}

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    // The simulator writes a project, a state directory and a home under the temp directory, with
    // 40 tasks and 400 events; TheFourInvocations checks tasks_total against the 40.
    const Ran sim =
        run_program(WORKSPACE_SIM_BIN,
                    {"--project", (tmp_ / "project").string(), "--state", (tmp_ / "state").string(), "--home",
                     (tmp_ / "home").string(), "--tasks", "40", "--events", "400"},
                    tmp_.path());
    ASSERT_EQ(sim.status, 0) << sim.err;
    // Every provider's key variable is listed with no value; TheFourInvocations relies on this
    // when it expects all six rows to be MISSING.
    for (const auto& p : keys::default_settings({}).providers)
      for (const auto& v : p.variables) env_.emplace_back(v, std::nullopt);
    // Points the bridge at the simulated state directory, the one the simulator was given with
    // --state.
    env_.emplace_back("QUARNEL_STATE_ROOT_OVERRIDE", (tmp_ / "state").string());
    env_.emplace_back("QUARNEL_TEST_ALLOW_TMPDIR", "1");
    // PROJECT_ROOT is listed with no value, so by default the project comes from the working
    // directory; calls that need it append a value in more, which lands after this entry.
    env_.emplace_back("PROJECT_ROOT", std::nullopt);
  }
  Ran bridge(std::vector<std::string> args, const fs::path& cwd, Env more = {}) {
    Env env = env_;
    env.insert(env.end(), more.begin(), more.end());
    return run_program(QUARNEL_BRIDGE_BIN, std::move(args), cwd, env);
  }
  fs::path project() const { return tmp_ / "project"; }

  TempDir tmp_;
  Env env_;
};

TEST_F(Bridge, TheFourInvocations) {
  // Run from the temp directory rather than the project, so only --project-dir can lead to the
  // project.
  const Ran quota = bridge({"quota-balance", "--project-dir", project().string(), "--status"}, tmp_.path());
  ASSERT_EQ(quota.status, 0) << quota.err;
  const Json q = Json::parse(quota.out);
  EXPECT_EQ(q["agent_backends"].size(), 17u);
  EXPECT_EQ(q["agent_backends"]["C1_Engineer_1"], "codex");
  EXPECT_EQ(q["providers"].size(), 6u);

  const Ran gov = bridge({"governance-metrics", "--format", "json", "--include-closed"}, tmp_.path(),
                         {{"PROJECT_ROOT", project().string()}});
  ASSERT_EQ(gov.status, 0) << gov.err;
  EXPECT_EQ(Json::parse(gov.out)["tasks_total"], 40);

  // Working directory is the project and PROJECT_ROOT has no value, so the project is found from
  // the working directory.
  const Ran tier = bridge({"verify-mainline-tier", "ML-001"}, project());
  ASSERT_EQ(tier.status, 0) << tier.err;
  const Json t = Json::parse(tier.out);
  EXPECT_NE(std::find(std::begin(reports::TIERS), std::end(reports::TIERS),
                      t["max_allowed_tier"].get<std::string>()),
            std::end(reports::TIERS));
  EXPECT_TRUE(t["allowed_tier_explanation"].is_string());
  EXPECT_TRUE(t["missing_conditions"].is_array());
  // An id that no task names gives status 1, the error on stderr, and nothing on stdout.
  const Ran unknown = bridge({"verify-mainline-tier", "ML-404"}, project());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("unknown main line: ML-404"), std::string::npos);

  // No key variable has a value and the project holds no key file, so all six rows are MISSING and
  // no request is sent.
  const Ran keys = bridge({"probe-api-keys", "--json"}, project());
  ASSERT_EQ(keys.status, 0) << keys.err;
  const Json k = Json::parse(keys.out);
  ASSERT_EQ(k.size(), 6u);
  for (const Json& row : k) EXPECT_EQ(row["status"], "MISSING") << row.dump();
}

TEST_F(Bridge, WrongCommandLinesAndAMissingProject) {
  // Each of these must give status 2: no command, an unknown command, quota-balance without
  // --project-dir, probe-api-keys without --json, and verify-mainline-tier without an id.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nonsense"}, {"quota-balance", "--status"}, {"probe-api-keys"}, {"verify-mainline-tier"}}) {
    const Ran r = bridge(args, tmp_.path());
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  // The project directory does not exist, so reading the backend policy fails and the message
  // names backend-policy.json.
  const Ran quota =
      bridge({"quota-balance", "--project-dir", (tmp_ / "none").string(), "--status"}, tmp_.path());
  EXPECT_EQ(quota.status, 1);
  EXPECT_NE(quota.err.find("backend-policy.json"), std::string::npos);
  // The chdir into a missing PROJECT_ROOT fails before any state is read.
  const Ran gov = bridge({"governance-metrics", "--format", "json"}, tmp_.path(),
                         {{"PROJECT_ROOT", (tmp_ / "none").string()}});
  EXPECT_EQ(gov.status, 1);
  EXPECT_NE(gov.err.find("cannot enter the project"), std::string::npos);
}

}  // namespace
}  // namespace quarnel_bridge::cli

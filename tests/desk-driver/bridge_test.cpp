// The dashboard with the real quarnel-bridge on a simulated workspace: the probes' reports
// reach the snapshot.
#include <gtest/gtest.h>

#include <string>

#include "driver.hpp"
#include "platform/process.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using desk_driver::call;
using desk_driver::drive;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;

TEST(DeskDriverWithBridge, SnapshotCarriesGovernanceAndTheBridgeRoutes) {
  TempDir tmp;
  ASSERT_TRUE(desk_driver::simulate_workspace(
      WORKSPACE_SIM_BIN, {"--project", (tmp / "project").string(), "--state", (tmp / "state").string(),
                          "--home", (tmp / "home").string(), "--tasks", "30", "--events", "300"}));

  desk_driver::Env env = desk_driver::state_root_env(tmp / "state");
  env.insert({{"QUARNEL_PROJECT_DIR", (tmp / "project").string()},
              {"QUARNEL_BRIDGE_BIN", QUARNEL_BRIDGE_BIN},
              {"MOONSHOT_API_KEY", std::nullopt},
              {"HOME", (tmp / "home").string()}});
  const auto run = drive(call(1, "qn_snapshot"), env, tmp / "project");
  EXPECT_EQ(run.status, 0) << run.err;
  const auto a = run.answer(1);
  ASSERT_TRUE(a && a->contains("ok")) << run.out.substr(0, 400);
  const Json& doc = (*a)["ok"];
  ASSERT_TRUE(doc.contains("governance")) << doc.dump().substr(0, 400);
  EXPECT_EQ(doc["governance"]["tasks_total"], 30);
  EXPECT_EQ(doc["extended"]["providers"]["claude"]["source"], "policy-cache");

  // The simulated policy gives some roles no backend of their own: the bridge routes them to
  // the default backend, and the snapshot says where that came from.
  int from_bridge = 0;
  for (const Json& agent : doc["agents"]) {
    if (agent["route"]["backend_source"] != "bridge") continue;
    ++from_bridge;
    EXPECT_EQ(agent["route"]["backend"], "claude") << agent["full"];
  }
  EXPECT_GT(from_bridge, 0) << doc["agents"].dump().substr(0, 600);
}

}  // namespace

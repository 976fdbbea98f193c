/*
 * Tests the snapshot refresh event. One test checks its JSON, including the order of its keys and
 * a null root. The other checks that emit_snapshot_refresh pushes exactly one event, named
 * qn:snapshot-refresh, to a fake app, carrying the state root resolved from the environment.
 */
#include "desk/src/commands/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desk/src/testing/fake_app.hpp"
#include "desk/src/testing/scoped_env.hpp"
#include "quarnel-base/time.hpp"

namespace quarnel_desk::commands {
namespace {

using quarnel_base::Json;

TEST(SnapshotRefreshEvent, KeysInOrderAndNullRoot) {
  SnapshotRefreshEvent ev{"startup", 1700000000123, std::nullopt};
  // The exact dump string pins the key order reason, emittedAtMs, stateRoot, so the Json type must
  // keep insertion order.
  EXPECT_EQ(ev.to_json().dump(), R"({"reason":"startup","emittedAtMs":1700000000123,"stateRoot":null})");
  ev.state_root = "/home/u/.quarnel-state/x";
  EXPECT_EQ(ev.to_json().dump(),
            R"({"reason":"startup","emittedAtMs":1700000000123,"stateRoot":"/home/u/.quarnel-state/x"})");
}

TEST(SnapshotRefresh, CarriesTheResolvedStateRoot) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  // Both variables are set so that the root resolves to the temp folder, as the last expectation
  // checks.
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", tmp.path().string());
  env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  auto app = std::make_shared<testing::FakeApp>();
  // The two clock readings bracket the emit, so the timestamp must fall between them.
  const auto before = quarnel_base::now_unix_ms();
  emit_snapshot_refresh(app, "startup");
  const auto after = quarnel_base::now_unix_ms();
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "qn:snapshot-refresh");
  const Json& p = events[0].second;
  EXPECT_EQ(p["reason"], "startup");
  ASSERT_TRUE(p["emittedAtMs"].is_number_unsigned());
  EXPECT_GE(p["emittedAtMs"].get<std::uint64_t>(), before);
  EXPECT_LE(p["emittedAtMs"].get<std::uint64_t>(), after);
  EXPECT_EQ(p["stateRoot"], tmp.path().string());
}

}  // namespace
}  // namespace quarnel_desk::commands

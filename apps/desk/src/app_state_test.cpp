/*
 * Tests AppState::make under controlled environments. Each case sets or unsets the two variables,
 * calls make and compares the derived project, bridge and key paths.
 */
#include "desk/src/app_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desk/src/testing/scoped_env.hpp"

namespace quarnel_desk {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct Paths {
  fs::path project, bridge, key;
};

Paths make_paths() {
  auto s = AppState::make();
  return {s.config->project_dir, s.config->bridge_bin, s.config->kimi_key_file};
}

TEST(AppState, ProjectDirFromTheEnvironment) {
  TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directory(real / "target");
  fs::create_symlink(real / "target", real / "link");
  // This path runs through a missing folder, so canonical fails and make keeps it exactly as
  // written.
  const fs::path missing = real / "not-there" / "..";

  struct Case {
    std::string value;
    fs::path project;
  };
  const std::vector<Case> cases = {
      {(real / "link").string(), real / "target"},  // a link resolves to its target
      {(real / "target" / "." / "").string(), real / "target"},
      {missing.string(), missing},  // cannot be made canonical: unchanged
      {"", ""},                     // present but empty stays empty
  };
  for (const auto& c : cases) {
    // Both variables are set explicitly for every case, so no case depends on the runner's own
    // environment.
    ScopedEnv env;
    env.set("QUARNEL_PROJECT_DIR", c.value);
    env.unset("QUARNEL_BRIDGE_BIN");
    auto p = make_paths();
    EXPECT_EQ(p.project, c.project) << c.value;
    EXPECT_EQ(p.bridge, c.project / "target/debug/quarnel-bridge") << c.value;
    EXPECT_EQ(p.key, c.project / ".quarnel/desk/non-secret-kimi-key.json") << c.value;
  }
}

// With an empty project directory the derived paths stay relative, since appending to an empty
// path yields just the suffix.
TEST(AppState, EmptyProjectDirLeavesRelativeDefaults) {
  ScopedEnv env;
  env.set("QUARNEL_PROJECT_DIR", "");
  env.unset("QUARNEL_BRIDGE_BIN");
  auto p = make_paths();
  EXPECT_EQ(p.project.string(), "");
  EXPECT_EQ(p.bridge.string(), "target/debug/quarnel-bridge");
  EXPECT_EQ(p.key.string(), ".quarnel/desk/non-secret-kimi-key.json");
}

TEST(AppState, AbsentProjectDirTakesTheBuildTimeDefault) {
  ScopedEnv env;
  env.unset("QUARNEL_PROJECT_DIR");
  env.unset("QUARNEL_BRIDGE_BIN");
  std::error_code ec;
  // Follows make's rule: canonical when it resolves, otherwise the build-time text unchanged.
  fs::path expected = fs::canonical(QUARNEL_DEFAULT_PROJECT_DIR, ec);
  if (ec) expected = QUARNEL_DEFAULT_PROJECT_DIR;
  auto p = make_paths();
  EXPECT_EQ(p.project, expected);
  EXPECT_EQ(p.bridge, expected / "target/debug/quarnel-bridge");
}

TEST(AppState, BridgeBinIsTakenUnchanged) {
  TempDir tmp;
  // The bridge path is never resolved, even when empty or holding dot parts, while the project
  // directory still is.
  for (const std::string bridge :
       {"bin/quarnel-bridge", "./x/../quarnel-bridge", "/nowhere/quarnel-bridge", ""}) {
    ScopedEnv env;
    env.set("QUARNEL_PROJECT_DIR", tmp.path().string());
    env.set("QUARNEL_BRIDGE_BIN", bridge);
    auto p = make_paths();
    EXPECT_EQ(p.bridge.string(), bridge);
    EXPECT_EQ(p.key, fs::canonical(tmp.path()) / ".quarnel/desk/non-secret-kimi-key.json");
  }
}

TEST(AppState, CopiesShareConfigAndCache) {
  auto a = AppState::make();
  auto b = a;
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.cache, b.cache);
  // A value put through one copy is visible through the other, so both hold the same cache object.
  b.cache->put("k", 1);
  EXPECT_TRUE(a.cache->get("k", std::chrono::seconds(60)).has_value());
}

}  // namespace
}  // namespace quarnel_desk

/*
 * Builds the shared application state from the environment. The project directory is made
 * canonical when possible, and the bridge binary and key file paths are derived from it unless the
 * bridge is overridden.
 */
#include "desk/src/app_state.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef QUARNEL_DEFAULT_PROJECT_DIR
#error "QUARNEL_DEFAULT_PROJECT_DIR must name the default project directory at build time"
#endif

namespace quarnel_desk {

namespace fs = std::filesystem;

namespace {

// Resolves links and dot parts when the path exists. On any error, such as a missing path, it
// returns the input unchanged, which keeps make from failing.
fs::path canonical_or_unchanged(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

AppState AppState::make() {
  // Present but empty still counts as set: the empty path then stays the project directory.
  const char* project_env = std::getenv("QUARNEL_PROJECT_DIR");
  fs::path project =
      canonical_or_unchanged(project_env ? fs::path(project_env) : fs::path(QUARNEL_DEFAULT_PROJECT_DIR));

  const char* bridge_env = std::getenv("QUARNEL_BRIDGE_BIN");
  fs::path bridge = bridge_env ? fs::path(bridge_env) : project / "target/debug/quarnel-bridge";

  auto config = std::make_shared<quarnel_core::CoreConfig>();
  config->project_dir = project;
  config->bridge_bin = std::move(bridge);
  config->kimi_key_file = project / ".quarnel/desk/non-secret-kimi-key.json";
  return AppState{std::move(config), std::make_shared<quarnel_core::cache::Cache>()};
}

}  // namespace quarnel_desk

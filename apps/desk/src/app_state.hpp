#pragma once
#include <memory>

#include "desk/src/commands/bridge_runs.hpp"
#include "quarnel-core/cache.hpp"
#include "quarnel-core/core_config.hpp"
#include "quarnel-core/probe_cache.hpp"

namespace quarnel_desk {

// What the commands share: copies share the targets; the configuration never changes.
struct AppState {
  std::shared_ptr<const quarnel_core::CoreConfig> config;
  std::shared_ptr<quarnel_core::cache::Cache> cache;
  // The probes of the watcher's pushes, shared by every push (the commands use `cache`).
  std::shared_ptr<quarnel_core::probe_cache::ProbeCache> push_probes =
      std::make_shared<quarnel_core::probe_cache::ProbeCache>();
  // The tier reports being asked for, shared by every request of the page.
  std::shared_ptr<commands::TierLookups> tier_lookups = std::make_shared<commands::TierLookups>();
  // The bridge's key probes being asked for, shared by every call of the backend-health strip.
  std::shared_ptr<commands::KeyProbes> key_probes = std::make_shared<commands::KeyProbes>();

  // Reads QUARNEL_PROJECT_DIR and QUARNEL_BRIDGE_BIN once; never fails.
  static AppState make();
};

}  // namespace quarnel_desk

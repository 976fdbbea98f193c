#pragma once
#include <memory>

#include "quarnel-core/cache.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_desk {

// What the commands share: copies share both targets; the configuration never changes.
struct AppState {
  std::shared_ptr<const quarnel_core::CoreConfig> config;
  std::shared_ptr<quarnel_core::cache::Cache> cache;

  // Reads QUARNEL_PROJECT_DIR and QUARNEL_BRIDGE_BIN once; never fails.
  static AppState make();
};

}  // namespace quarnel_desk

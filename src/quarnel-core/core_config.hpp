#pragma once
// What the core is told at start.
#include <filesystem>

namespace quarnel_core {

// Fixed at start and shared read-only by every snapshot.
struct CoreConfig {
  std::filesystem::path project_dir;
  std::filesystem::path bridge_bin;
  std::filesystem::path kimi_key_file;
};

}  // namespace quarnel_core

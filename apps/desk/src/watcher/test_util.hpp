#pragma once
// Small helpers shared by the watcher's tests: a temporary workspace root, file writes and a
// recorded push.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::watcher::testing {

using quarnel_base::testing::TempDir;

// One event the watcher pushed, as a fake shell recorded it.
struct Pushed {
  std::string event;
  quarnel_base::Json payload;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void append_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes a sibling and renames it over `p`, as the agents replace their files.
inline void replace_file(const std::filesystem::path& p, std::string_view bytes) {
  const std::filesystem::path tmp = p.string() + ".tmp-replace";
  write_file(tmp, bytes);
  std::filesystem::rename(tmp, p);
}

}  // namespace quarnel_desk::watcher::testing

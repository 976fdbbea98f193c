#include "quarnel-base/path.hpp"

namespace quarnel_base {

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (const auto& d : dir) {
    if (d.empty()) continue;  // the empty last component of a trailing separator
    if (p == path.end() || *p != d) return false;
    ++p;
  }
  return true;
}

}  // namespace quarnel_base

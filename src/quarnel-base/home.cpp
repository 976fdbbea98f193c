/*
 * Reads HOME on each call and returns it as a path only when it is set, non-empty and valid UTF-8.
 */
#include "quarnel-base/home.hpp"

#include <cstdlib>

#include "quarnel-base/text.hpp"

namespace quarnel_base {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace quarnel_base

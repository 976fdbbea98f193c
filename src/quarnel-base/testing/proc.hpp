#pragma once
// What a test can tell of another process from /proc.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace quarnel_base::testing {

// Gone, or a zombie waiting for whoever adopted it.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

}  // namespace quarnel_base::testing

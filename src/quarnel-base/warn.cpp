#include "quarnel-base/warn.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

namespace quarnel_base {

namespace {

// At most this many messages are remembered as said; when a new one would go beyond, the
// memory starts afresh. So a flood of distinct messages (each naming another file, say) holds
// memory to a fixed size, at the cost of a message being said once more after that many others.
constexpr std::size_t MAX_REMEMBERED = 256;

}  // namespace

void write_stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool warn_once(std::string_view message) {
  static std::mutex mu;
  static std::unordered_set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (said.count(std::string(message))) return false;
    if (said.size() >= MAX_REMEMBERED) said.clear();
    said.emplace(message);
  }
  write_stderr_line(std::string(PROGRAM_PREFIX).append(message));
  return true;
}

}  // namespace quarnel_base

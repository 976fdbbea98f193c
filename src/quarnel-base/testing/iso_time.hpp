#pragma once
// Whole Unix seconds as the RFC 3339 UTC text the agents' files carry, for test fixtures.
#include <cstdint>
#include <ctime>
#include <string>

namespace quarnel_base::testing {

inline std::string iso_utc(std::int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace quarnel_base::testing

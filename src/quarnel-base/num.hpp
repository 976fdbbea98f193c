#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarnel_base {

// Halves away from zero, as the snapshot's money and percentages are rounded.
inline double round_to(double x, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(x * f) / f;
}
inline std::int64_t round_whole(double x) { return static_cast<std::int64_t>(std::llround(x)); }

// Sums from the agents' files saturate instead of overflowing.
inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

}  // namespace quarnel_base

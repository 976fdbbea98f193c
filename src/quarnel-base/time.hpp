#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel_base {

// RFC 3339 date-time to whole Unix seconds (any fraction dropped toward the past).
// Accepts "T", "t" or a blank between date and time, and "Z" or "z" for UTC.
std::optional<std::int64_t> rfc3339_to_unix(std::string_view s);

// Wall clock; a clock before the epoch reads 0.
std::int64_t now_unix_secs();
std::uint64_t now_unix_ms();

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace quarnel_base

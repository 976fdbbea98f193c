#pragma once
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quarnel_base {

// RFC 3339 date-time to whole Unix seconds (any fraction dropped toward the past).
// Accepts "T", "t" or a blank between date and time, and "Z" or "z" for UTC.
std::optional<std::int64_t> rfc3339_to_unix(std::string_view s);

// Wall clock; a clock before the epoch reads 0.
std::int64_t now_unix_secs();
std::uint64_t now_unix_ms();

// Whole seconds from the file's modification time to `now`, the fraction dropped; nullopt when
// the file's status cannot be read, or its time lies before the epoch or after `now`. With
// `now` at the last nanosecond of a second, the file's time counts in whole seconds.
std::optional<std::uint64_t> file_age_sec(const std::filesystem::path& file, const timespec& now);
// The same against the wall clock; nullopt also when the clock cannot be read.
std::optional<std::uint64_t> file_age_sec(const std::filesystem::path& file);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace quarnel_base

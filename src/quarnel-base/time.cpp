/*
 * Turns RFC 3339 date-time text into Unix seconds, reads the wall clock, and measures a file's age
 * from its modification time. rfc3339_to_unix checks each fixed-position field with digits and
 * checks the day against the month and leap year. It then passes the date to days_from_civil and
 * adds the time of day less the offset. The clock-reading file_age_sec only fetches the time and
 * defers to the overload that takes `now`.
 */
#include "quarnel-base/time.hpp"

#include <sys/stat.h>

#include <chrono>

namespace quarnel_base {

// Counts years from March so that a leap day ends its year; an era is 400 years of 146097 days,
// and y - 399 floors the division for negative years. For 1970-01-01: y becomes 1969, era 4, yoe
// 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// Reads exactly n ASCII digits from pos; returns false past the end or at a non-digit, with out
// then partly filled.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> rfc3339_to_unix(std::string_view s) {
  int y, mo, d, h, mi, se;
  // digits checks its own bounds, and the size check then covers every fixed index up to 18.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  // February gains a day in leap years, so 2024-02-29 passes and 2023-02-29 does not.
  if (d > DAYS[mo - 1] + (mo == 2 && leap(y))) return std::nullopt;
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  if (se == 60) se = 59;  // a leap second stays within the minute it ends
  std::size_t pos = 19;
  // Fraction digits are skipped, not rounded, and at least one must follow the dot.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Subtracting the offset below gives UTC: 06:46:15+02:00 becomes 04:46:15.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return days * 86400 + h * 3600 + mi * 60 + se - offset;
}

std::int64_t now_unix_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : s;
}

std::uint64_t now_unix_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> file_age_sec(const std::filesystem::path& file, const timespec& now) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const timespec& m = st.st_mtim;
  if (m.tv_sec < 0) return std::nullopt;
  if (m.tv_sec > now.tv_sec || (m.tv_sec == now.tv_sec && m.tv_nsec > now.tv_nsec)) return std::nullopt;
  // With now at N.5 and the modification time at (N-1).6, secs is first 1, then 0 because 0.5 <
  // 0.6.
  auto secs = static_cast<std::uint64_t>(now.tv_sec - m.tv_sec);
  if (now.tv_nsec < m.tv_nsec) --secs;  // not 0 here: the time would lie after now
  return secs;
}

std::optional<std::uint64_t> file_age_sec(const std::filesystem::path& file) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  return file_age_sec(file, now);
}

}  // namespace quarnel_base

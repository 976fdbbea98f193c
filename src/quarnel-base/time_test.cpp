/*
 * Checks RFC 3339 parsing, the rounding and saturating number helpers, and file_age_sec. The
 * file-age cases stamp one temporary file with utimensat and pass a fixed now, so no result
 * depends on the real clock.
 */
#include "quarnel-base/time.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quarnel-base/num.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_base {
namespace {

TEST(Rfc3339, WholeSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Six spellings of one instant agree: T and Z in either case, a blank separator, a dropped
  // fraction, and the offsets +02:00 and -04:00, each subtracted to reach 04:46:15 UTC. The half
  // second before the epoch gives -1, not 0, because the fraction drops toward the past.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T04:46:15Z", 1797396375},
      {"2026-12-16t04:46:15z", 1797396375},
      {"2026-12-16 04:46:15Z", 1797396375},
      {"2026-12-16T04:46:15.999Z", 1797396375},
      {"2026-12-16T06:46:15.5+02:00", 1797396375},
      {"2026-12-16T00:46:15-04:00", 1797396375},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-16T04:46:15", std::nullopt},
      {"2026-12-16T04:46Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T04:46:15.Z", std::nullopt},
      {"2026-12-16T04:46:15+0200", std::nullopt},
      {"2026-12-16T04:46:15Z ", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_unix(c.text), c.want) << c.text;
}

TEST(Numbers, RoundingHalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.13);
  EXPECT_DOUBLE_EQ(round_to(-0.125, 2), -0.13);
  EXPECT_DOUBLE_EQ(round_to(0.00015625, 4), 0.0002);
  EXPECT_DOUBLE_EQ(round_to(1.23444, 4), 1.2344);
  EXPECT_EQ(round_whole(2.5), 3);
  EXPECT_EQ(round_whole(-2.5), -3);
  EXPECT_EQ(round_whole(33.4), 33);
}

// Results clamp at the int64 bounds instead of wrapping.
TEST(Numbers, SumsSaturate) {
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(sat_add(2, 3), 5);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(sat_sub(INT64_MAX, -1), INT64_MAX);
}

// Against a fixed now: to the nanosecond, and in whole seconds (now at the last nanosecond of
// its second).
TEST(FileAge, FromTheModificationTimeToNow) {
  quarnel_base::testing::TempDir dir;
  const auto file = dir / "f";
  // The file must exist before utimensat can stamp it; its content is never read.
  std::ofstream(file) << "x";
  constexpr time_t NOW = 1'700'000'000;
  const timespec now{NOW, 500'000'000};
  // At the last nanosecond of a second, no modification-time fraction is later than now's, so the
  // age is the plain difference of seconds: NOW - 1 at .9 gives 1.
  const timespec whole{NOW, 999'999'999};
  struct Case {
    timespec mtime;
    timespec at;
    std::optional<std::uint64_t> age;
  };
  const Case cases[] = {
      {{NOW, 500'000'000}, now, 0},
      {{NOW - 1, 600'000'000}, now, 0},  // 0.9 s: the fraction is dropped
      {{NOW - 30, 500'000'000}, now, 30},
      {{NOW - 31, 400'000'000}, now, 31},
      {{NOW, 500'000'001}, now, std::nullopt},  // a nanosecond after now
      {{NOW + 10, 0}, now, std::nullopt},
      {{-5, 0}, now, std::nullopt},  // before the epoch
      {{NOW, 900'000'000}, whole, 0},
      {{NOW - 1, 900'000'000}, whole, 1},
      {{NOW + 1, 0}, whole, std::nullopt},
  };
  for (const auto& c : cases) {
    // utimensat takes the access time, then the modification time; only the latter is read.
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_age_sec(file, c.at), c.age) << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
  }
  // A missing file fails stat in both overloads.
  EXPECT_EQ(file_age_sec(dir / "missing", now), std::nullopt);
  EXPECT_EQ(file_age_sec(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace quarnel_base

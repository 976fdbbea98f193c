#include "quarnel-base/time.hpp"

#include <gtest/gtest.h>

#include "quarnel-base/num.hpp"

namespace quarnel_base {
namespace {

TEST(Rfc3339, WholeSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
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

TEST(Numbers, SumsSaturate) {
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(sat_add(2, 3), 5);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(sat_sub(INT64_MAX, -1), INT64_MAX);
}

}  // namespace
}  // namespace quarnel_base

/*
 * Checks the classify table at its edges and the text each verdict serialises to.
 */
#include "quarnel-core/liveness.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::liveness {
namespace {

TEST(Liveness, ClassifiesByTaskAndActivityAge) {
  // Age is ignored without a task; with one, 900 is the last live second, 901 the first stall, and
  // UINT64_MAX compares without wrapping.
  struct Case {
    bool has_task;
    std::optional<std::uint64_t> age;
    Liveness want;
  } cases[] = {
      {false, std::nullopt, Liveness::OkIdle},
      {false, 0, Liveness::OkIdle},
      {false, 100000, Liveness::OkIdle},
      {true, std::nullopt, Liveness::Unknown},
      {true, 0, Liveness::Live},
      {true, 900, Liveness::Live},
      {true, 901, Liveness::SuspectStall},
      {true, UINT64_MAX, Liveness::SuspectStall},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.has_task, c.age), c.want) << c.has_task << " " << c.age.value_or(0);
  }
}

TEST(Liveness, SerialisesAsLowerCaseText) {
  // Json built from a Liveness goes through the inline to_json hook, so these texts match to_text.
  EXPECT_EQ(Json(Liveness::Live), "live");
  EXPECT_EQ(Json(Liveness::OkIdle), "ok_idle");
  EXPECT_EQ(Json(Liveness::SuspectStall), "suspect_stall");
  EXPECT_EQ(Json(Liveness::SuspectChurn), "suspect_churn");
  EXPECT_EQ(Json(Liveness::Unknown), "unknown");
}

}  // namespace
}  // namespace quarnel_core::liveness

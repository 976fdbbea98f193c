#include "quarnel-core/util/file_key.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::util {
namespace {

// Kernels that stamp a change finely once the file was looked at never keep a key across a
// write, so the margins are pinned here rather than through a file system.
TEST(ChangedBefore, AChangeTooCloseToTheReadIsNotTrusted) {
  constexpr std::int64_t READ_AT = 1'700'000'000 * NS_PER_SEC + 500'000'000;
  struct Case {
    std::int64_t ctime_ns;  // of the file, on the same clock as the read
    bool trusted;
  } cases[] = {
      {READ_AT - 20'000'000, true},      // 20 ms before
      {READ_AT - 10'000'001, true},      // just past the 10 ms margin
      {READ_AT - 10'000'000, false},     // on it
      {READ_AT - 1'000'000, false},      // within a tick
      {READ_AT + 5'000'000, false},      // after the read
      {READ_AT - 3'500'000'000, true},   // whole seconds (no nanoseconds): 2 s margin, 3 s before
      {READ_AT - 1'500'000'000, false},  // whole seconds, 1 s before
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_ctim.tv_sec = c.ctime_ns / NS_PER_SEC;
    st.st_ctim.tv_nsec = c.ctime_ns % NS_PER_SEC;
    EXPECT_EQ(changed_before(st, READ_AT), c.trusted) << c.ctime_ns - READ_AT << " ns";
  }
}

}  // namespace
}  // namespace quarnel_core::util

// The main of every GoogleTest binary of this project. HOME and the working directory are a
// fresh folder of the binary's own, so no test reads the developer's home folder or working
// directory by accident; a test that wants either sets it itself.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "quarnel-base/testing/temp_dir.hpp"

int main(int argc, char** argv) {
  // CTest runs every case in a fresh process, where glibc's allocator starts with its lowest
  // thresholds for mapping and for giving memory back and raises them only as large blocks are
  // freed: a case run alone then maps, zeroes and unmaps each large buffer anew (seen: 14 s
  // against 0.5 s for one case). Fixed at their usual ceilings, a case costs the same whether
  // it runs alone or after others.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::testing::InitGoogleTest(&argc, argv);
  const quarnel_base::testing::TempDir place("quarnel-test-home");
  std::error_code ec;
  std::filesystem::current_path(place.path(), ec);
  if (ec || ::setenv("HOME", place.path().c_str(), 1) != 0) {
    std::fprintf(stderr, "test main: cannot move to %s\n", place.path().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}

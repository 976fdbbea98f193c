// The main of every GoogleTest binary of this project. HOME and the working directory are a
// fresh folder of the binary's own, so no test reads the developer's home folder or working
// directory by accident; a test that wants either sets it itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "quarnel-base/testing/temp_dir.hpp"

int main(int argc, char** argv) {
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

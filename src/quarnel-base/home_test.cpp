#include "quarnel-base/home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "quarnel-base/testing/scoped_env.hpp"

namespace quarnel_base {
namespace {

TEST(Home, EmptyUnsetAndInvalidHomeCountAsNone) {
  testing::ScopedEnv env;
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"/home/\xff", std::nullopt},
      {"/home/someone", std::filesystem::path("/home/someone")},
      {"relative", std::filesystem::path("relative")},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.set("HOME", c.value);
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(home_dir(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace quarnel_base

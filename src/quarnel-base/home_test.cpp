/*
 * Sets HOME to each case in turn and compares home_dir with the expected path, then restores the
 * value saved at the start. A relative HOME is accepted as it stands. Only an unset, empty or
 * invalid value gives nullopt.
 */
#include "quarnel-base/home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quarnel_base {
namespace {

TEST(Home, EmptyUnsetAndInvalidHomeCountAsNone) {
  const char* saved = std::getenv("HOME");
  // The value is copied, because setenv may reuse the storage that getenv pointed to.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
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
      ::setenv("HOME", c.value, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(home_dir(), c.expected) << (c.value ? c.value : "(unset)");
  }
  if (before) {
    ::setenv("HOME", before->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quarnel_base

#include "desk/shell/lib/process.hpp"

#include <gtest/gtest.h>

namespace quarnel_desk::shell::process {
namespace {

TEST(Process, CmdlineSplitsAtNulAndKeepsEmptyArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_cmdline(std::string_view("prog\0a b\0\0last\0", 15)), (V{"prog", "a b", "", "last"}));
  EXPECT_EQ(split_cmdline(std::string_view("prog\0tail", 9)), (V{"prog", "tail"}));
  EXPECT_EQ(split_cmdline(""), V{});
}

}  // namespace
}  // namespace quarnel_desk::shell::process

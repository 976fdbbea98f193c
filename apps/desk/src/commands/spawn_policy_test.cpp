#include "desk/src/commands/spawn_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel_desk::commands::spawn_policy {
namespace {

TEST(SpawnPolicy, AllowsOnlyTheFamilysProgramsByTheirFileName) {
  const std::vector<std::string> allowed = {"quarnel", "quarnel-bridge", "/opt/any/where/quarnel-bridge",
                                            "target/debug/quarnel-bridge", "./quarnel",
                                            // The folder is not looked at, whatever its bytes.
                                            "/bad\xff/quarnel-bridge",
                                            // Judged by the last component, which the slashes end.
                                            "quarnel-bridge/", "/opt/bin/quarnel-bridge//", "quarnel/"};
  for (const auto& p : allowed) EXPECT_FALSE(ensure_spawn_allowed(p).has_value()) << p;

  const std::vector<std::string> denied = {"",
                                           "Quarnel",
                                           "quarnel ",
                                           "quarnel-bridge.sh",
                                           "/usr/bin/quarnel-bridge.exe",
                                           "/bin/sh",
                                           "/x/quarnel/.",
                                           "/x/quarnel-bridge/..",
                                           "quarnel-bridge\xff",
                                           "/",
                                           "//",
                                           "/bin/sh/"};
  for (const auto& p : denied) {
    auto e = ensure_spawn_allowed(p);
    ASSERT_TRUE(e.has_value()) << p;
    EXPECT_EQ(e->kind, PolicyError::Kind::SpawnDenied);
    // The whole text, unchanged, also when only its last part was looked at.
    EXPECT_EQ(e->message(), "spawn denied: " + p);
  }
}

TEST(SpawnPolicy, OutputTextIsLossyAndTrimmed) {
  EXPECT_EQ(output_text(""), "");
  EXPECT_EQ(output_text(" \n\t\u00a0done\r\n"), "done");
  EXPECT_EQ(output_text("a\xff"
                        "b\xe2\x82\n"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

// An output cut to its head and tail shows both with what was left out between them; a
// character that the cut split counts as left out rather than showing as a replacement.
TEST(SpawnPolicy, OutputTextOfACutOutputSaysHowMuchWasLeftOut) {
  struct Case {
    std::string bytes;
    quarnel_platform::process::Cut cut;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcXYZ", {3, 0}, "abcXYZ"},
      {"  abcXYZ \n", {5, 10}, "abc\n[... 10 bytes left out ...]\nXYZ"},
      // é split after its first byte; € after its second.
      {"ab\xc3\xa9"
       "cd",
       {3, 5},
       "ab\n[... 7 bytes left out ...]\ncd"},
      {"ab\xe2\x82\xac"
       "cd",
       {4, 1},
       "ab\n[... 4 bytes left out ...]\ncd"},
      {"ab\xe2\x82\xac"
       "cd",
       {5, 1},
       "ab\xe2\x82\xac\n[... 1 bytes left out ...]\ncd"},
      // Bytes that were never UTF-8 are still replaced.
      {"a\xff"
       "b",
       {2, 4},
       "a\xef\xbf\xbd\n[... 4 bytes left out ...]\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_text(c.bytes, c.cut), c.want) << c.bytes;
}

}  // namespace
}  // namespace quarnel_desk::commands::spawn_policy

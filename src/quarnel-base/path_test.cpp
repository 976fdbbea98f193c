/*
 * Checks is_inside on a table of path and folder pairs, each with the answer expected.
 */
#include "quarnel-base/path.hpp"

#include <gtest/gtest.h>

namespace quarnel_base {
namespace {

TEST(Path, InsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  // A trailing separator on either side still matches, "/a/bc" is not under "/a/b", and relative
  // "a/b" is not under "/a".
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c/d", "/a/b", true}, {"/a/b/c", "/a/b/", true},
      {"/a/b", "/a/b/", true}, {"/a/b/", "/a/b", true},    {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"/x/b", "/a/b", false},    {"/anything", "/", true},
      {"a/b", "a", true},      {"a/b", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace quarnel_base

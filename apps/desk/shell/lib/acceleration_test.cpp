/*
 * Checks render_node_usable against folders built case by case: each case lays out its entries in
 * a fresh temporary folder, and the answer must be true only when some renderD entry there opens
 * read-write. A second test passes a folder that does not exist.
 */
#include "desk/shell/lib/acceleration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::window_shell::acceleration {
namespace {

namespace fs = std::filesystem;

enum class Kind { FILE, FOLDER, DANGLING_LINK };

struct Entry {
  std::string name;
  Kind kind;
};

struct Case {
  const char* what;
  std::vector<Entry> entries;
  bool usable;
};

TEST(Acceleration, RenderNodeUsableOnlyWhenOneOpensReadWrite) {
  // A folder and a link to nothing stand for nodes this user cannot open: both refuse a
  // read-write open even to root, which a file's permission bits would not.
  const std::vector<Case> cases = {
      {"no entries", {}, false},
      {"only a primary node", {{"card0", Kind::FILE}}, false},
      {"render node that is a folder", {{"renderD128", Kind::FOLDER}}, false},
      {"render node that leads nowhere", {{"renderD128", Kind::DANGLING_LINK}}, false},
      {"usable render node", {{"card0", Kind::FILE}, {"renderD128", Kind::FILE}}, true},
      {"one unusable, one usable", {{"renderD128", Kind::DANGLING_LINK}, {"renderD129", Kind::FILE}}, true},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so the entries of one case never reach the next.
    quarnel_base::testing::TempDir dir;
    for (const auto& e : c.entries) {
      const fs::path p = dir / e.name;
      switch (e.kind) {
        case Kind::FILE:
          // Writing one byte creates a plain file owned by the user running the test, so it opens
          // read-write.
          std::ofstream(p).put('\0');
          break;
        case Kind::FOLDER:
          fs::create_directory(p);
          break;
        case Kind::DANGLING_LINK:
          // The link points at "gone" in the same folder, which is never created, so opening
          // through it fails.
          fs::create_symlink(dir / "gone", p);
          break;
      }
    }
    EXPECT_EQ(render_node_usable(dir.path()), c.usable) << c.what;
  }
}

TEST(Acceleration, MissingFolderIsNotUsable) {
  quarnel_base::testing::TempDir dir;
  // The folder "dri" is never created, so listing it fails and the answer is false.
  EXPECT_FALSE(render_node_usable(dir / "dri"));
}

}  // namespace
}  // namespace quarnel_desk::window_shell::acceleration

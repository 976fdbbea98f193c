/*
 * Tests both helpers on real files in a temporary folder: the listing's own types, links reported
 * as links, failure on an absent folder; and the reader's growth, reuse, padding, empty files,
 * links and missing names.
 */
#include "quarnel-core/util/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::util {
namespace {

namespace fs = std::filesystem;

class DirFixture : public ::testing::Test {
 protected:
  quarnel_base::testing::TempDir tmp_{"dir-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(DirFixture, ListsDirectChildrenWithTheirOwnTypes) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "deeper") << "y";
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "sub", dir_ / "dirlink");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);

  std::map<std::string, EntryType> seen;
  // seen is keyed by name; the expected map also shows that sub/deeper, a grandchild, is never
  // visited.
  ASSERT_TRUE(for_each_child(dir_, [&](const DirEntry& e) { seen[std::string(e.name)] = e.type; }));
  EXPECT_EQ(seen, (std::map<std::string, EntryType>{{"file", EntryType::Regular},
                                                    {"sub", EntryType::Directory},
                                                    {"link", EntryType::Symlink},
                                                    {"dirlink", EntryType::Symlink},
                                                    {"fifo", EntryType::Other}}));
  EXPECT_FALSE(for_each_child(dir_ / "absent", [](const DirEntry&) {}));
}

TEST_F(DirFixture, ReadsWholeFilesIntoOneReusedBufferWithPadding) {
  const std::string big(200000, 'b');
  std::ofstream(dir_ / "big") << big;
  std::ofstream(dir_ / "small") << "tiny";
  std::ofstream(dir_ / "empty");
  fs::create_symlink(dir_ / "small", dir_ / "link");

  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ReadBuffer buf;
  // 200000 bytes exceed the first 65600-byte allocation, so the buffer must grow across several
  // reads.
  ASSERT_TRUE(read_child_bytes(fd, "big", buf, 64));
  EXPECT_EQ(buf.view(), big);
  EXPECT_GE(buf.capacity, buf.size + 64);
  // The grown buffer is reused, so a shorter file must reset the size rather than leave old bytes
  // in view.
  ASSERT_TRUE(read_child_bytes(fd, "small", buf, 64));
  EXPECT_EQ(buf.view(), "tiny");
  ASSERT_TRUE(read_child_bytes(fd, "empty", buf, 64));
  EXPECT_EQ(buf.size, 0u);
  // A link to a readable regular file is still refused, since links are not followed.
  EXPECT_FALSE(read_child_bytes(fd, "link", buf, 64));
  EXPECT_FALSE(read_child_bytes(fd, "missing", buf, 64));
  ::close(fd);
}

}  // namespace
}  // namespace quarnel_core::util

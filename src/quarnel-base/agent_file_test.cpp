#include "quarnel-base/agent_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_base::testing::child_output;
using quarnel_base::testing::run_in_child;
using quarnel_base::testing::TempDir;

std::string describe(const Result<std::string, int>& r) {
  return r ? "read: " + *r : "error: " + std::string(std::strerror(r.error()));
}

// Every kind of thing an agent's file name can hold. A FIFO and a device are read in a child:
// a reader that opens them as files waits for ever or reads until memory runs out.
TEST(AgentFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::ofstream(dir / "record.json") << "{}";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "record.json", dir / "link");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"record.json", "read: {}"},
      {"link", "read: {}"},
      {"missing", "error: No such file or directory"},
      {"folder", "error: Is a directory"},
      {"link-to-folder", "error: Is a directory"},
      {"fifo", "error: Operation not supported"},
      {"link-to-fifo", "error: Operation not supported"},
      {"zero", "error: Operation not supported"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    EXPECT_EQ(child_output(run_in_child(20s, [&] { return describe(read_file(p)); })), c.want) << c.name;
  }
  EXPECT_EQ(
      child_output(run_in_child(20s, [&] { return read_text_file(dir / "fifo").value_or("unreadable"); })),
      "unreadable");
}

TEST(AgentFile, AtAFolderLinksAreFollowedOnlyWhenAsked) {
  TempDir dir;
  std::ofstream(dir / "record.json") << "[1]";
  fs::create_symlink(dir / "record.json", dir / "link");
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct stat st {};
  auto followed = open_agent_file_at(folder.get(), "link", true, &st);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(describe(read_to_end(followed->get())), "read: [1]");
  auto refused = open_agent_file_at(folder.get(), "link", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ELOOP);
}

// A file past its reader's limit is refused as soon as its size shows it, a sparse file of
// gigabytes included, without being read; one at the limit is read whole.
TEST(AgentFile, AFileLargerThanTheLimitIsRefused) {
  TempDir dir;
  const auto sized = [&](const char* name, std::uint64_t size) {
    const fs::path p = dir / name;
    std::ofstream(p) << "ab";
    fs::resize_file(p, size);
    return p;
  };
  struct Case {
    fs::path file;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {sized("at-limit", 10), 10, "read: ab" + std::string(8, '\0')},
      {sized("past-limit", 11), 10, "error: File too large"},
      {sized("sparse", std::uint64_t{2} << 30), 4096, "error: File too large"},
      {sized("empty", 0), 0, "read: "},
      {sized("one-byte", 1), 0, "error: File too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_output(run_in_child(20s, [&] { return describe(read_file(c.file, c.limit)); })), c.want)
        << c.file.filename();
  }
  const fs::path sparse = dir / "sparse";
  EXPECT_FALSE(read_text_file(sparse, 4096));
  EXPECT_FALSE(read_file_bytes(sparse, 4096));
  auto why = read_text_file_or_reason(sparse, 4096);
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error(), "File too large");
  EXPECT_EQ(read_text_file(dir / "at-limit", 10)->size(), 10u);
  // Without a limit a file is read whole, as it always was.
  EXPECT_EQ(read_file(dir / "past-limit")->size(), 11u);
}

}  // namespace
}  // namespace quarnel_base

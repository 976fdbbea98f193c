/*
 * Tests AtomicFile and write_file_atomically in temporary folders. A reader meets the old content
 * until the commit and the new content after it, an explicit mode overrides the umask, and two
 * writers of one target get distinct temporaries. Each failing step is reported by name while the
 * target keeps its content. names_in lists a folder sorted, so every test can check that only the
 * target remains. The write that fails part-way runs in a child, so its file-size limit and
 * ignored SIGXFSZ end with it.
 */
#include "quarnel-base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_base::testing::run_in_child;
using quarnel_base::testing::TempDir;
using Step = AtomicFileError::Step;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, WritesANewFileOrReplacesTheOldOneWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<std::string> pieces;
    AtomicFileOptions options;
  };
  // The last case writes four pieces, one of them empty and one of 1 MiB, with flush_file and
  // flush_folder both on.
  const std::vector<Case> cases = {
      {"a new file", std::nullopt, {"hello\n"}, {}},
      {"an empty file", std::nullopt, {}, {}},
      {"over a longer file", std::string(10000, 'o'), {"short"}, {}},
      {"in pieces, flushed", "old", {"one ", "", "two ", std::string(1 << 20, 'x')}, {true, true, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "record.json";
    if (c.before) std::ofstream(target) << *c.before;
    struct stat old {};
    // had tells whether a target existed, so the inode check runs only for a replacement.
    const bool had = ::stat(target.c_str(), &old) == 0;
    AtomicFile file(target, c.options);
    std::string want;
    for (const auto& p : c.pieces) {
      ASSERT_TRUE(file.write(p));
      want += p;
    }
    // Until the commit a reader still meets the file as it was.
    EXPECT_EQ(read_file_bytes(target), c.before);
    // The second commit() only builds the failure text; after a failure it returns the same kept
    // error.
    ASSERT_TRUE(file.commit()) << file.commit().error().message();
    EXPECT_EQ(read_file_bytes(target), want);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
    struct stat now {};
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    // Renamed over, never written in place: whoever holds the old file keeps it whole.
    if (had) {
      // A rename gives the target a new inode; a write in place would keep the old one.
      EXPECT_NE(now.st_ino, old.st_ino);
    }
  }
}

TEST(AtomicFile, GivesTheModeAskedForWhateverTheUmask) {
  TempDir dir;
  // With umask 077, the default 0644 becomes 0600, while the explicit 0751 is set by fchmod after
  // creation and stays as given.
  const mode_t before = ::umask(077);
  auto plain = write_file_atomically(dir / "plain", "x");
  auto exact = write_file_atomically(dir / "exact", "x", {false, false, 0751});
  ::umask(before);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(exact);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "exact").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(AtomicFile, TwoWritersOfOneTargetNeverShareATemporary) {
  TempDir dir;
  AtomicFile one(dir / "t"), two(dir / "t");
  EXPECT_NE(one.temp_path(), two.temp_path());
  ASSERT_TRUE(one.write("one"));
  ASSERT_TRUE(two.write("two"));
  // two commits first, so one's later rename wins and the target holds "one".
  ASSERT_TRUE(two.commit());
  ASSERT_TRUE(one.commit());
  EXPECT_EQ(read_file_bytes(dir / "t"), "one");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

// Each failing step is named, the target keeps what it held and no temporary is left.
TEST(AtomicFile, AFailedStepLeavesTheTargetAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> arrange;  // the target
    Step step;
    std::string message;  // the start of the error text, the folder written as <dir>
  };
  // The missing folder fails the exclusive open with ENOENT, so the constructor stops after one
  // attempt at Step::Create.
  const std::vector<Case> cases = {
      {"a missing folder", [](const fs::path& d) { return d / "missing" / "t"; }, Step::Create,
       "cannot create <dir>/missing/t.tmp."},
      {"a folder where the target goes",
       [](const fs::path& d) {
         // A folder at the target's name lets create and write succeed, so the failure first comes
         // at the rename.
         fs::create_directories(d / "t" / "inside");
         return d / "t";
       },
       Step::Rename, "cannot rename <dir>/t.tmp."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = c.arrange(dir.path());
    AtomicFile file(target);
    file.write("new");
    auto done = file.commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, c.step);
    EXPECT_EQ(done.error().target, target);
    std::string want = c.message;
    // The five-character "<dir>" is replaced by the real folder, and rfind(want, 0) == 0 checks
    // that the message starts with it.
    want.replace(want.find("<dir>"), 5, dir.path().string());
    EXPECT_EQ(done.error().message().rfind(want, 0), 0u) << done.error().message();
    // A failed file stays failed: nothing more is written, the same error comes back.
    EXPECT_FALSE(file.write("more"));
    EXPECT_EQ(file.commit().error().step, c.step);
    // The folder case leaves its folder t behind; the missing-folder case leaves the temporary
    // folder empty.
    EXPECT_EQ(names_in(dir.path()),
              fs::exists(dir / "t") ? std::vector<std::string>{"t"} : std::vector<std::string>{});
  }
}

// A write that fails part-way (no file may grow past a few bytes) keeps the old file whole. In
// a child, so that the limit ends with it.
TEST(AtomicFile, AWriteThatFailsKeepsTheOldFileWhole) {
  TempDir dir;
  const fs::path target = dir / "t";
  std::ofstream(target) << "the old content";
  auto got = run_in_child(10s, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4-byte RLIMIT_FSIZE lets the 10-byte write put in 4 bytes. The next write then fails with
    // EFBIG, since SIGXFSZ is ignored and so does not end the child.
    const rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    AtomicFile file(target);
    auto first = file.write("0123456789");
    auto done = file.commit();
    return std::string(first ? "wrote" : "failed") + " " +
           (done ? "committed"
                 : std::to_string(static_cast<int>(done.error().step)) + " " + done.error().message());
  });
  ASSERT_TRUE(got) << got.error();
  // The step prints as 1, the Write enumerator; commit returns the failure kept from write.
  EXPECT_EQ(got->rfind("failed " + std::to_string(static_cast<int>(Step::Write)) + " cannot write ", 0), 0u)
      << *got;
  EXPECT_NE(got->find("File too large"), std::string::npos) << *got;
  EXPECT_EQ(read_file_bytes(target), "the old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

TEST(AtomicFile, OneNotCommittedLeavesNothing) {
  TempDir dir;
  std::ofstream(dir / "t") << "kept";
  {
    AtomicFile file(dir / "t");
    ASSERT_TRUE(file.write("dropped"));
    // The temporary exists while the file is pending; leaving the scope runs the destructor, which
    // removes it.
    EXPECT_TRUE(fs::exists(file.temp_path()));
  }
  EXPECT_EQ(read_file_bytes(dir / "t"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace quarnel_base

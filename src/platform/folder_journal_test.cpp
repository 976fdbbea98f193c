/*
 * Tests FolderJournal against real changes made in a fresh temporary folder. Each case builds a
 * "tasks" folder holding a.json and b.json, opens it, arms a new journal on it, makes one change
 * and compares what take() reports with what the case expects. The last test checks that a journal
 * only answers for the folder it was armed on and while it is armed.
 */
#include "platform/folder_journal.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace quarnel_platform {
namespace {

namespace fs = std::filesystem;
using quarnel_base::UniqueFd;
using quarnel_base::testing::TempDir;

UniqueFd open_dir(const fs::path& p) {
  return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The journal returns unordered sets, so they are copied into ordered ones to make EXPECT_EQ
// compare contents regardless of iteration order.
std::set<std::string> names_of(const FolderJournal::Changes& c) { return {c.names.begin(), c.names.end()}; }

// Each case gives the expected lost, entries and names after one change, followed by a second take
// that must come back empty.
TEST(FolderJournal, SaysWhichEntriesChangedAndWhenItLostTrack) {
  // `what` names the case in failure output; `change` gets the temporary root as well as the
  // folder, so a case can move the folder out of it.
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& dir)> change;
    bool lost, entries;
    std::set<std::string> names;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false, false, {}},
      {"a file written in place",
       [](const fs::path&, const fs::path& dir) { std::ofstream(dir / "a.json") << "{}"; },
       false,
       false,
       {"a.json"}},
      {"a file's times set",
       [](const fs::path&, const fs::path& dir) { fs::last_write_time(dir / "a.json", {}); },
       false,
       false,
       {"a.json"}},
      {"a file read only",
       [](const fs::path&, const fs::path& dir) { std::ifstream(dir / "a.json").get(); },
       false,
       false,
       {}},
      {"a file renamed over another",
       [](const fs::path&, const fs::path& dir) { fs::rename(dir / "a.json", dir / "b.json"); },
       false,
       true,
       {"a.json", "b.json"}},
      {"a file created and removed",
       [](const fs::path&, const fs::path& dir) {
         // The file is gone again by the time take() runs, yet its name is still expected in names
         // and entries is still expected true: the journal reports what happened, not what is
         // left.
         std::ofstream(dir / "c.tmp") << "x";
         fs::remove(dir / "c.tmp");
       },
       false,
       true,
       {"c.tmp"}},
      {"the folder's own mode changed",
       [](const fs::path&, const fs::path& dir) { fs::permissions(dir, fs::perms::owner_all); },
       true,
       true,
       {}},
      {"the folder moved away",
       [](const fs::path& root, const fs::path& dir) { fs::rename(dir, root / "elsewhere"); },
       true,
       true,
       {}},
      {"the folder removed",
       [](const fs::path&, const fs::path& dir) { fs::remove_all(dir); },
       true,
       true,
       {}},
  };
  // Each case gets its own temporary root and journal, so no queued change carries over from one
  // case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path dir = root / "tasks";
    fs::create_directories(dir);
    std::ofstream(dir / "a.json") << "{}";
    std::ofstream(dir / "b.json") << "{}";
    const UniqueFd fd = open_dir(dir);
    FolderJournal journal;
    // ASSERT stops the case when arm() refuses the folder, instead of going on to check a journal
    // that is disarmed.
    ASSERT_TRUE(journal.arm(fd.get()));
    c.change(root.path(), dir);
    const auto got = journal.take(fd.get());
    EXPECT_EQ(got.lost, c.lost);
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_EQ(names_of(got), c.names);
    // What was taken is gone; a journal that lost track stays lost until armed again.
    const auto again = journal.take(fd.get());
    // Cases that expected lost must still read as lost on the second take, while the others must
    // read as not lost with no names.
    EXPECT_EQ(again.lost, c.lost);
    EXPECT_TRUE(again.names.empty());
  }
}

// How each entry came or went, which tells a scan whether the listing can have changed.
TEST(FolderJournal, SaysHowEachEntryCameOrWent) {
  using Names = std::set<std::string>;
  // The three sets are checked against Changes::created, renamed_onto and went, which each name
  // only entries that came or went.
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> change;
    Names created, renamed_onto, went;
  } cases[] = {
      {"a file written in place",
       [](const fs::path& dir) { std::ofstream(dir / "a.json") << "[]"; },
       {},
       {},
       {}},
      {"a temporary file renamed over a file",
       [](const fs::path& dir) {
         // Writing a.tmp and renaming it over a.json gives a.tmp in both created and went, and
         // a.json in renamed_onto only.
         std::ofstream(dir / "a.tmp") << "[]";
         fs::rename(dir / "a.tmp", dir / "a.json");
       },
       {"a.tmp"},
       {"a.json"},
       {"a.tmp"}},
      {"a file removed and made again",
       [](const fs::path& dir) {
         // A name that is removed and then made again is expected in both went and created.
         fs::remove(dir / "b.json");
         std::ofstream(dir / "b.json") << "{}";
       },
       {"b.json"},
       {},
       {"b.json"}},
      {"a file renamed away and a link made",
       [](const fs::path& dir) {
         // A hard link counts as a newly made entry, like a file does; the rename puts its old
         // name in went and its new name in renamed_onto.
         fs::rename(dir / "a.json", dir / "c.json");
         fs::create_hard_link(dir / "b.json", dir / "d.json");
       },
       {"d.json"},
       {"c.json"},
       {"a.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path dir = root / "tasks";
    fs::create_directories(dir);
    std::ofstream(dir / "a.json") << "{}";
    std::ofstream(dir / "b.json") << "{}";
    const UniqueFd fd = open_dir(dir);
    FolderJournal journal;
    ASSERT_TRUE(journal.arm(fd.get()));
    c.change(dir);
    const auto got = journal.take(fd.get());
    // Across these cases, entries is expected true exactly when at least one of the three sets is
    // non-empty.
    EXPECT_EQ(got.entries, !(c.created.empty() && c.renamed_onto.empty() && c.went.empty()));
    EXPECT_EQ(Names(got.created.begin(), got.created.end()), c.created);
    EXPECT_EQ(Names(got.renamed_onto.begin(), got.renamed_onto.end()), c.renamed_onto);
    EXPECT_EQ(Names(got.went.begin(), got.went.end()), c.went);
  }
}

// take() reads as lost before any arm, for a folder other than the armed one, and again after
// disarm.
TEST(FolderJournal, AnotherFolderOrNoneArmedReadsAsLost) {
  TempDir root;
  fs::create_directories(root / "one");
  fs::create_directories(root / "two");
  const UniqueFd one = open_dir(root / "one");
  const UniqueFd two = open_dir(root / "two");
  FolderJournal journal;
  EXPECT_TRUE(journal.take(one.get()).lost);
  ASSERT_TRUE(journal.arm(one.get()));
  // Straight after arm, with nothing changed, the armed folder reads as not lost.
  EXPECT_FALSE(journal.take(one.get()).lost);
  EXPECT_TRUE(journal.take(two.get()).lost);
  journal.disarm();
  EXPECT_TRUE(journal.take(one.get()).lost);
}

}  // namespace
}  // namespace quarnel_platform

/*
 * Tests the activity map built from codex log and transcript modification times, with the state
 * root, home and clock passed in. The fixture lays out a state root with logs and signals folders,
 * a project folder, and the transcripts folder under a temporary home. Helpers stamp files at
 * fixed offsets before NOW, so every expected age is exact. build() goes through the detail
 * overload with a state_path that never fails. The last test instead sets the environment and
 * calls the public entry.
 */
#include "quarnel-core/log_activity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

#include "quarnel-base/time.hpp"
#include "quarnel-core/roster.hpp"

namespace quarnel_core::log_activity {
namespace {

namespace fs = std::filesystem;

// A fixed clock keeps ages exact: a file stamped with ago = 100 has mtime NOW - 100 and reads as
// 100 seconds.
constexpr std::int64_t NOW = 1714557600;

class LogActivityFixture : public ::testing::Test {
 protected:
  // The transcripts folder is laid out by hand from home and the project slug, so transcripts
  // written here are found where the code under test looks.
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ / "state";
    home_ = base_ / "home";
    project_ = base_ / "my_project";
    fs::create_directories(root_ / "logs");
    fs::create_directories(root_ / "signals");
    fs::create_directories(project_);
    transcripts_ = home_ / ".claude" / "projects" / roster::project_slug(project_);
    fs::create_directories(transcripts_);
  }

  // An existing file keeps its contents; only access and modification times are set, both to mtime
  // with zero nanoseconds. The ASSERT only returns from touch, so a failed stamp is reported but
  // the test goes on.
  static void touch(const fs::path& p, std::int64_t mtime) {
    if (!fs::exists(p)) std::ofstream(p) << "x";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // A negative ago puts the log in the future relative to NOW.
  void codex_log(std::string_view role, std::int64_t ago) const {
    touch(root_ / "logs" / (std::string(role) + "-codex.log"), NOW - ago);
  }
  // Writes content verbatim, with no trailing newline added, and replaces any earlier content.
  void session(std::string_view role, std::string_view suffix, std::string_view content) const {
    std::ofstream(root_ / "signals" / (std::string(role) + std::string(suffix))) << content;
  }
  void transcript(std::string_view id, std::int64_t ago) const {
    touch(transcripts_ / (std::string(id) + ".jsonl"), NOW - ago);
  }

  // with_home = false passes nullopt, which is what the public entry passes when HOME is unset.
  LogActivity build(std::int64_t now = NOW, bool with_home = true) const {
    const auto state_path = [this](const fs::path& sub) -> std::optional<fs::path> { return root_ / sub; };
    return detail::build_log_activity(project_, state_path, with_home ? std::optional(home_) : std::nullopt,
                                      now);
  }

  quarnel_base::testing::TempDir tmp_{"log-activity-test"};
  fs::path base_, root_, home_, project_, transcripts_;
};

// Each role covers one combination: both files, log only, transcript only, a future log with a
// transcript, a future log alone, and a log whose session id names a missing transcript.
TEST_F(LogActivityFixture, TakesTheYoungerOfCodexLogAndTranscript) {
  codex_log("A1_CEO", 100);
  session("A1_CEO", ".session_id", "sess-1");
  transcript("sess-1", 40);

  codex_log("A2_COO", 100);

  session("A3_CAO", ".session_id", "sess-3");
  transcript("sess-3", 70);

  // A log 10 seconds in the future is skew, not activity; the transcript still counts.
  codex_log("A4_CQO", -10);
  session("A4_CQO", ".session_id", "sess-4");
  transcript("sess-4", 25);

  codex_log("A6_CTO", -10);

  // A session id whose transcript is missing leaves the log.
  codex_log("A5_CHR", 5);
  session("A5_CHR", ".session_id", "gone");

  // CEO takes the transcript's 40 over the log's 100. CQO takes 25 because its log is skipped. CTO
  // has no entry, because its only file is from the future.
  EXPECT_EQ(build(), (LogActivity{{"CEO", 40}, {"COO", 100}, {"CAO", 70}, {"CQO", 25}, {"CHR", 5}}));
}

// With no home, transcripts are never looked at, so COO, which has only a transcript, gets no
// entry.
TEST_F(LogActivityFixture, HomeMissingLeavesOnlyTheCodexLogs) {
  codex_log("A1_CEO", 100);
  session("A1_CEO", ".session_id", "sess-1");
  transcript("sess-1", 40);
  session("A2_COO", ".session_id", "sess-2");
  transcript("sess-2", 40);
  EXPECT_EQ(build(NOW, false), (LogActivity{{"CEO", 100}}));
}

TEST_F(LogActivityFixture, AgesGrowWithTheClock) {
  codex_log("C1_Engineer_1", 10);
  // The log was stamped at NOW - 10, so a clock of NOW + 60 gives 70.
  EXPECT_EQ(build(NOW + 60), (LogActivity{{"C11", 70}}));
  // At the modification instant the age is 0, a second before it the file is from the future.
  EXPECT_EQ(build(NOW - 10), (LogActivity{{"C11", 0}}));
  EXPECT_EQ(build(NOW - 11), LogActivity{});
}

// Either folder failing to resolve empties the result, even though the CEO's log is present.
TEST_F(LogActivityFixture, UnresolvableStateFoldersEmptyTheWholeMap) {
  codex_log("A1_CEO", 100);
  for (const char* failing : {"logs", "signals"}) {
    const auto state_path = [&](const fs::path& sub) -> std::optional<fs::path> {
      if (sub == failing) return std::nullopt;
      return root_ / sub;
    };
    EXPECT_EQ(detail::build_log_activity(project_, state_path, home_, NOW), LogActivity{}) << failing;
  }
}

TEST_F(LogActivityFixture, SessionIdRule) {
  // A file of an id and blanks, at its size limit and one byte past it.
  const std::string at_limit = "at-limit" + std::string(SESSION_ID_MAX_BYTES - 8, ' ');
  // at_limit is exactly SESSION_ID_MAX_BYTES long: 8 characters plus that many minus 8 spaces.
  // past_limit is one byte over.
  const std::string past_limit = at_limit + " ";
  struct Case {
    const char* first;   // .continue_session_id content, nullptr for no file
    const char* second;  // .session_id content
    std::optional<std::string> want;
  } cases[] = {
      {"  3f2a-77 \n", nullptr, "3f2a-77"},
      {"\u3000abc\u00a0", "other", "abc"},
      {"a_b", "second-1", "second-1"},
      {"a/b", "second-2", "second-2"},
      {" \n\t", "second-3", "second-3"},
      {"", "second-4", "second-4"},
      {nullptr, "second-5\r\n", "second-5"},
      {"caf\xc3\xa9", nullptr, std::nullopt},
      {"\xff\xfe", "second-6", "second-6"},
      {"a b", "c d", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {at_limit.c_str(), "second-7", "at-limit"},
      {past_limit.c_str(), "second-8", "second-8"},
  };
  // Each case gets its own role, R0, R1 and so on, so files from earlier cases never mix in.
  int i = 0;
  for (const auto& c : cases) {
    const std::string role = "R" + std::to_string(i++);
    if (c.first) session(role, ".continue_session_id", c.first);
    if (c.second) session(role, ".session_id", c.second);
    EXPECT_EQ(role_session_id(root_ / "signals", role), c.want) << role;
  }
  // A folder where the id file should be reads as no file.
  fs::create_directory(root_ / "signals" / "Rdir.continue_session_id");
  session("Rdir", ".session_id", "fallback");
  EXPECT_EQ(role_session_id(root_ / "signals", "Rdir"), "fallback");
}

TEST_F(LogActivityFixture, SignalsThatAreNotRegularFilesAreUnreadable) {
  // A FIFO used to hold the snapshot in open() for ever and a device was read until memory
  // ran out, so the build runs in a child with a time limit.
  const fs::path signals = root_ / "signals";
  ASSERT_EQ(::mkfifo((signals / "A1_CEO.continue_session_id").c_str(), 0600), 0);
  session("A1_CEO", ".session_id", "ceo-1");
  ASSERT_EQ(::mkfifo((signals / "A2_COO.session_id").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", signals / "A3_CAO.session_id");
  transcript("ceo-1", 40);
  // run_in_child runs the build in a child with a 20 second limit and compares its output. CEO's
  // FIFO counts as no file, so it falls back to ceo-1 and its transcript age of 40. COO has only a
  // FIFO, and CAO only a link to a device, so neither gets an entry.
  auto ages = quarnel_base::testing::run_in_child(std::chrono::seconds(20), [&] {
    const auto activity = build();
    std::string out;
    for (const char* code : {"CEO", "COO", "CAO"}) {
      auto it = activity.find(code);
      out += std::string(code) + "=" + (it == activity.end() ? "none" : std::to_string(it->second)) + " ";
    }
    return out;
  });
  EXPECT_EQ(quarnel_base::testing::child_output(ages), "CEO=40 COO=none CAO=none ");
}

TEST_F(LogActivityFixture, PublicEntryResolvesTheStateRootAndHome) {
  codex_log("A1_CEO", 0);
  // codex_log stamps relative to the fixed NOW, but the public entry reads the real clock, so the
  // log is stamped again 30 seconds before the real now. The 35 upper bound allows for time
  // passing during the call.
  touch(root_ / "logs" / "A1_CEO-codex.log", quarnel_base::now_unix_secs() - 30);
  quarnel_base::testing::ScopedEnv env;
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", root_.string());
  env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  env.set("HOME", home_.string());
  const auto got = build_log_activity(project_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got.at("CEO"), 30u);
  EXPECT_LE(got.at("CEO"), 35u);
  // With "/" as the override, the state root does not resolve, and the whole map comes out empty.
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", "/");
  EXPECT_EQ(build_log_activity(project_), LogActivity{});
}

}  // namespace
}  // namespace quarnel_core::log_activity

#include "quarnel-core/sources/tasks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folder_journal.hpp"
#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/iso_time.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

#include "quarnel-base/json.hpp"
#include "quarnel-base/time.hpp"

namespace quarnel_core::sources::tasks {
namespace {

namespace fs = std::filesystem;
using quarnel_base::testing::iso_utc;
using quarnel_base::testing::TempDir;

// 2024-05-01T10:00:00Z; every record's times are written relative to it.
constexpr std::int64_t NOW = 1714557600;

std::string ago(std::int64_t secs) { return iso_utc(NOW - secs); }

class TasksDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  void write_raw(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  void write(const std::string& name, const Json& record) const { write_raw(name, record.dump()); }
  Json scan() const { return scan_dir(dir_, NOW); }

  TempDir tmp_{"tasks-test"};
  fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "bus" / "tasks";
};

TEST(IsoToTs, ParsesOffsetsAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", NOW},     {"2024-05-01T12:00:00+02:00", NOW},
      {"2024-05-01T10:00:00.999Z", NOW}, {"", std::nullopt},
      {"yesterday", std::nullopt},       {"2024-05-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_to_ts(c.text), c.want) << c.text;
}

TEST(FirstNonempty, SkipsEmptyAndNonStringValues) {
  EXPECT_EQ(first_nonempty(Json{{"blockedAt", ""}, {"blocked_at", "x"}}, "blockedAt", "blocked_at"), "x");
  EXPECT_EQ(first_nonempty(Json{{"blockedAt", 5}, {"blocked_at", "y"}}, "blockedAt", "blocked_at"), "y");
  EXPECT_EQ(first_nonempty(Json{{"blockedAt", "a"}, {"blocked_at", "b"}}, "blockedAt", "blocked_at"), "a");
  EXPECT_EQ(first_nonempty(Json::array(), "blockedAt", "blocked_at"), "");
}

TEST_F(TasksDir, MissingFolderOrUnresolvableRootGivesTheZeroShape) {
  const Json zero = scan_dir(root_ / "nope", NOW);
  EXPECT_EQ(zero, empty_result());
  EXPECT_EQ(
      zero.dump(),
      R"({"completed_30m":0,"completed_8h":0,"pending_by_agent":{},"blocked_list":[],"current_tasks":{},)"
      R"("review_queue":0,"total":0,"duration_p50_sec":null,"duration_p95_sec":null,"duration_sample_n":0,)"
      R"("blocked_total":0,"blocked_agents":[]})");
  // An empty folder walks nothing, but is otherwise the same.
  EXPECT_EQ(scan(), empty_result());
}

TEST_F(TasksDir, OnlyDirectJsonFilesThatParseCount) {
  const Json rec = {{"status", "open"}, {"to", "A1_CEO"}};
  write("good.json", rec);
  write("x.JSON", rec);
  write("x.json.bak", rec);
  write(".json", rec);
  write_raw("broken.json", "{\"status\": ");
  write_raw("latin1.json", std::string("{\"title\": \"caf\xe9\"}"));
  write_raw("array.json", "[1, 2, 3]");
  write_raw("number.json", "42");
  write_raw("empty.json", "");
  fs::create_directories(dir_ / "sub.json");
  std::ofstream(dir_ / "sub.json" / "inner.json") << rec.dump();
  fs::create_symlink(dir_ / "good.json", dir_ / "link.json");

  Json r = scan();
  // good, array and number parse; only good has fields.
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["pending_by_agent"], (Json{{"A1_CEO", 1}}));
  std::vector<std::string> keys, zero_keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  const Json zero = empty_result();
  for (const auto& [k, v] : zero.items()) zero_keys.push_back(k);
  EXPECT_EQ(keys, zero_keys);
}

TEST_F(TasksDir, FieldsComeFromTheFirstNonEmptyStringKey) {
  write("a.json", Json{{"status", 7},
                       {"state", "ACTIVE"},
                       {"to", ""},
                       {"assignee", nullptr},
                       {"claimedBy", "C1_Engineer_1"},
                       {"title", "t"},
                       {"claimedAt", ""},
                       {"claimed_at", ago(30)},
                       {"id", "T-1"}});
  // "reviewer" is the last alternative for the assignee; "status" wins over "state".
  write("b.json", Json{{"status", "in_review"}, {"state", "blocked"}, {"reviewer", "C2_Code_Reviewer_1"}});
  // A status with a blank in front belongs to no group, so nothing but total.
  write("c.json", Json{{"status", " done"}, {"to", "A1_CEO"}, {"updatedAt", ago(5)}});

  Json r = scan();
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["completed_30m"], 0);
  EXPECT_EQ(r["review_queue"], 1);
  // In the order the folder lists the two files, which is the file system's own.
  EXPECT_EQ((r["pending_by_agent"].get<std::map<std::string, int>>()),
            (std::map<std::string, int>{{"C1_Engineer_1", 1}, {"C2_Code_Reviewer_1", 1}}));
  EXPECT_EQ(r["current_tasks"].dump(),
            R"({"C11":{"title":"t","claimed_at":")" + ago(30) + R"(","age_sec":30,"task_id":"T-1"}})");
  EXPECT_EQ(r["blocked_list"], Json::array());
}

TEST_F(TasksDir, CompletionWindowsAndDurations) {
  struct Case {
    const char* name;
    std::int64_t updated_ago;
    int in_30m;
    int in_8h;
  } cases[] = {
      {"future", -60, 1, 1},   {"a1799", 1799, 1, 1},   {"a1800", 1800, 0, 1},
      {"a28799", 28799, 0, 1}, {"a28800", 28800, 0, 0},
  };
  int want_30m = 0, want_8h = 0;
  for (const auto& c : cases) {
    // Each claimed 100 s before its update, so every counted record gives a duration of 100.
    write(std::string(c.name) + ".json", Json{{"status", "Done"},
                                              {"updated_at", ago(c.updated_ago)},
                                              {"claimedAt", ago(c.updated_ago + 100)}});
    want_30m += c.in_30m;
    want_8h += c.in_8h;
  }
  write("closed-at.json", Json{{"status", "closed"}, {"closedAt", ago(10)}, {"claimed_at", ago(10)}});
  write("claimed-after.json", Json{{"status", "completed"}, {"updatedAt", ago(10)}, {"claimedAt", ago(5)}});
  write("no-time.json", Json{{"status", "done"}, {"claimedAt", ago(100)}});
  write("bad-time.json", Json{{"status", "done"}, {"updatedAt", "soon"}});

  Json r = scan();
  EXPECT_EQ(r["completed_30m"], want_30m + 2);
  EXPECT_EQ(r["completed_8h"], want_8h + 2);
  EXPECT_EQ(r["duration_sample_n"], 4);
  EXPECT_EQ(r["duration_p50_sec"], 100);
  EXPECT_EQ(r["duration_p95_sec"], 100);
  EXPECT_EQ(r["total"], 9);
}

TEST_F(TasksDir, PercentilesPickTheirIndexes) {
  struct Case {
    std::vector<std::int64_t> durations;
    std::int64_t p50, p95;
  } cases[] = {
      {{7}, 7, 7},
      {{9, 3}, 9, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 11, 20},
      {{5, 1, 4, 2, 3}, 3, 5},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
      write("d" + std::to_string(i) + ".json",
            Json{{"status", "done"}, {"updatedAt", ago(10)}, {"claimedAt", ago(10 + c.durations[i])}});
    }
    Json r = scan();
    EXPECT_EQ(r["duration_p50_sec"], c.p50) << c.durations.size();
    EXPECT_EQ(r["duration_p95_sec"], c.p95) << c.durations.size();
  }
}

TEST_F(TasksDir, CurrentTasksTakeTheFirstRecordPerMappedAgent) {
  const std::string long_title(100, 'x');
  write("1.json", Json{{"status", "claimed"}, {"to", "Engineer-2"}, {"title", long_title}, {"id", "first"}});
  write("2.json", Json{{"status", "in_progress"}, {"to", "C1_Engineer_2"}, {"id", "second"}});
  write("3.json", Json{{"status", "active"}, {"to", "VELMAR:C1_Engineer_3"}, {"id", "prefixed"}});
  write("4.json", Json{{"status", "queued"}, {"to", "C1_Engineer_1"}, {"id", "queued"}});

  Json r = scan();
  EXPECT_EQ(r["pending_by_agent"]["VELMAR:C1_Engineer_3"], 1);
  EXPECT_EQ(r["pending_by_agent"]["C1_Engineer_1"], 1);
  ASSERT_EQ(r["current_tasks"].size(), 1u);
  Json& c12 = r["current_tasks"]["C12"];
  // Whichever of the two the listing met first holds the slot.
  EXPECT_TRUE(c12["task_id"] == "first" || c12["task_id"] == "second");
  if (c12["task_id"] == "first") {
    EXPECT_EQ(c12["title"], std::string(80, 'x'));
    EXPECT_EQ(c12["claimed_at"], "");
    EXPECT_EQ(c12["age_sec"], nullptr);
  }
}

TEST_F(TasksDir, BlockedEntriesAreCutSortedAndCountedInFull) {
  struct Case {
    const char* id;
    Json extra;
  } cases[] = {
      {"b30", {{"blockedAt", ago(30)}, {"to", "A1_CEO"}}},
      {"none", {{"to", "A1_CEO"}}},
      {"neg", {{"blocked_at", ago(-5)}, {"to", "B1_PM_1"}}},
      {"b90", {{"blockedAt", ""}, {"updated_at", ago(90)}, {"to", "Legacy_Bot"}}},
      {"b60a", {{"blockedAt", ago(60)}, {"to", "D1_PM"}}},
      {"b60b", {{"blockedAt", ago(60)}}},
      {"old", {{"blockedAt", ago(5000)}, {"to", "C1_Engineer_3"}, {"status", "NEEDS_REVISION"}}},
  };
  for (const auto& c : cases) {
    Json rec = {{"status", "plan_blocked"}, {"id", c.id}};
    rec.update(c.extra);
    write(std::string(c.id) + ".json", rec);
  }
  write("reason.json", Json{{"status", "blocked"},
                            {"id", "reason"},
                            {"title", std::string(100, 't')},
                            {"blockedReason", std::string(200, 'r')},
                            {"blockedAt", ago(20)}});

  Json r = scan();
  Json& list = r["blocked_list"];
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["task_id"].get<std::string>());
  EXPECT_EQ(ids[0], "old");
  EXPECT_EQ(ids[1], "b90");
  // The two 60-second entries keep the listing's order between them.
  EXPECT_EQ(ids[4], "b30");
  EXPECT_EQ(list[0]["status"], "needs_revision");
  EXPECT_EQ(list[0]["age_sec"], 5000);
  EXPECT_EQ(r["blocked_total"], 8);
  // B11 twice (B1_PM_1 and the older D1_PM), once in the list of codes.
  std::vector<std::string> agents = r["blocked_agents"].get<std::vector<std::string>>();
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"B11", "C13", "CEO"}));
  EXPECT_EQ(r["pending_by_agent"]["A1_CEO"], 2);
  EXPECT_EQ(r["pending_by_agent"]["Legacy_Bot"], 1);

  // The reason entry lies outside the top five; check its shape on a scan of its own.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write("reason.json", Json{{"status", "blocked"},
                            {"id", "reason"},
                            {"title", std::string(100, 't')},
                            {"blockedReason", std::string(200, 'r')},
                            {"blockedAt", ago(20)}});
  write("nulls.json", Json{{"status", "blocked"}, {"blockedAt", "whenever"}});
  write("neg.json", Json{{"status", "blocked"}, {"blockedAt", ago(-5)}});
  Json one = scan();
  EXPECT_EQ(one["blocked_list"][0].dump(), R"({"task_id":"reason","title":")" + std::string(80, 't') +
                                               R"(","assignee":"","reason":")" + std::string(140, 'r') +
                                               R"(","age_sec":20,"status":"blocked"})");
  EXPECT_EQ(one["blocked_list"][1]["age_sec"], nullptr);
  EXPECT_EQ(one["blocked_list"][2]["age_sec"], -5);
  EXPECT_EQ(one["blocked_agents"], Json::array());
}

TEST_F(TasksDir, CutsCountCharactersNotBytes) {
  std::string title;
  for (int i = 0; i < 90; ++i) title += "\xc3\xa9";  // é
  write("u.json", Json{{"status", "blocked"}, {"title", title}});
  Json r = scan();
  EXPECT_EQ(r["blocked_list"][0]["title"].get<std::string>().size(), 160u);
}

TEST_F(TasksDir, LaterDuplicateKeyWins) {
  write_raw("dup.json", R"({"status":"done","status":"blocked","to":"A1_CEO","to":7})");
  Json r = scan();
  ASSERT_EQ(r["blocked_list"].size(), 1u);
  EXPECT_EQ(r["blocked_list"][0]["assignee"], "");
}

TEST_F(TasksDir, ValidJsonOutsideTheFastParsersLimitsStillCounts) {
  write_raw("big.json", R"({"status":"open","to":"A1_CEO","n":123456789012345678901234567890})");
  Json r = scan();
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["pending_by_agent"]["A1_CEO"], 1);
}

TEST_F(TasksDir, TextOutsideTheSharedJsonRuleIsNotARecord) {
  const std::string rec = R"({"status":"open","to":"A1_CEO"})";
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  write_raw("at-limit.json",
            R"({"status":"open","to":"A1_CEO","x":)" + nested(quarnel_base::JSON_DEPTH_LIMIT - 1) + "}");
  // Past the fast parser's own limit it used to be handed to the ordered parser, whose
  // growing object copied the deep member and overflowed the stack.
  write_raw("deep.json", R"({"status":"open","to":"B1_PM_1","x":)" + nested(50000) + R"(,"y":1})");
  write_raw("past-limit.json",
            R"({"status":"open","to":"B1_PM_1","x":)" + nested(quarnel_base::JSON_DEPTH_LIMIT) + "}");
  write_raw("nul.json", rec + std::string("\0", 1) + "garbage");
  write_raw("bom.json", "\xEF\xBB\xBF" + rec);
  Json r = scan();
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["pending_by_agent"], (Json{{"A1_CEO", 1}}));
  EXPECT_EQ(r, scan_dir_uncached(dir_, NOW));
}

TEST_F(TasksDir, AFileFarLargerThanAnyRecordIsUnreadable) {
  // A record padded with blanks to the 16 MiB limit still counts, one byte more does not; a
  // sparse file of 3 GiB is not read at all, which the child's memory cap (below its size)
  // holds the scan to.
  constexpr std::size_t LIMIT = std::size_t{16} << 20;
  const std::string rec = R"({"status":"open","to":"A1_CEO"})";
  write_raw("at-limit.json", rec + std::string(LIMIT - rec.size(), ' '));
  write_raw("over.json", R"({"status":"open","to":"A2_COO"})" + std::string(LIMIT - rec.size() + 1, ' '));
  const int fd = ::open((dir_ / "sparse.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
  ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
  ::close(fd);
  // A forked child shares this process's inotify queue: the journal is let go of first, so the
  // child's scan cannot take events that later scans here are owed.
  (void)scan_dir(root_ / "no-such-folder", NOW);
  auto got = quarnel_base::testing::run_in_child(std::chrono::seconds(60), [&] {
    return scan_dir(dir_, NOW)["pending_by_agent"].dump() +
           scan_dir_uncached(dir_, NOW)["pending_by_agent"].dump();
  });
  EXPECT_EQ(quarnel_base::testing::child_output(got), R"({"A1_CEO":1}{"A1_CEO":1})");
}

TEST_F(TasksDir, ScanResolvesTheStateRoot) {
  write("t.json", Json{{"status", "open"}, {"to", "A1_CEO"}});
  quarnel_base::testing::ScopedEnv env;
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", root_.string());
  env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  EXPECT_EQ(tasks::scan("unused")["total"], 1);
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", "/");
  EXPECT_EQ(tasks::scan("unused"), empty_result());
}

// The scan keeps what it read and reads a file again only when it changed. These tests hold
// it to a full read of every file after every kind of change a folder of records sees.

void write_whole(int fd, const std::string& text) {
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

// A workspace's task folder under random changes. File times either stay as the write left
// them (just now, so the scan cannot yet trust them) or are set from a clock of their own
// that only moves forward, as a file system's does, starting well in the past.
class Folder {
 public:
  // `names`: how many record names the changes pick among.
  explicit Folder(std::uint32_t seed, int names = 12)
      : rng_(seed), dir_(root_ / "bus" / "tasks"), names_(names) {
    fs::create_directories(dir_);
  }

  // A record under every name.
  void fill() {
    for (int i = 0; i < names_; ++i) std::ofstream(dir_ / ("t" + std::to_string(i) + ".json")) << record();
  }

  const fs::path& dir() const { return dir_; }
  std::int64_t now() const { return now_; }

  // One random change: create or replace by rename, rewrite in place (perhaps with the old
  // time put back), truncate, rename one record over another, delete, write through a second
  // name outside the folder (writes that pass the folder by), or move the scan's clock.
  void step() {
    const std::string name = "t" + std::to_string(pick(0, names_ - 1)) + ".json";
    const fs::path path = dir_ / name;
    switch (pick(0, 17)) {
      case 0:
      case 1:
      case 2: {  // an agent's atomic write: a temporary file renamed over the record
        const fs::path tmp = dir_ / (name + ".tmp");
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        write_whole(fd, record());
        ::close(fd);
        stamp(tmp);
        ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        break;
      }
      case 3:
      case 4:
      case 5:  // in place, often to exactly the same size, so only the time tells
        rewrite_in_place(path);
        break;
      case 6: {  // cut short in place: to nothing, or halfway through the record
        if (!fs::exists(path)) return;
        const auto size = fs::file_size(path);
        ASSERT_EQ(::truncate(path.c_str(), pick(0, 1) ? 0 : static_cast<off_t>(size / 2)), 0);
        stamp(path);
        break;
      }
      case 7: {  // one record renamed over another
        const fs::path other = dir_ / ("t" + std::to_string(pick(0, names_ - 1)) + ".json");
        if (!fs::exists(other) || other == path) return;
        ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        break;
      }
      case 8:
        fs::remove(path);
        break;
      case 9: {  // a record that comes with a second name outside the folder
        const fs::path link = root_ / ("link-" + name);
        const fs::path tmp = dir_ / (name + ".tmp");
        fs::remove(link);
        std::ofstream(link) << record();
        ASSERT_EQ(::link(link.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        break;
      }
      case 10: {
        const fs::path link = root_ / ("link-" + name);
        if (fs::exists(link)) rewrite_in_place(link, pick(0, 1) == 0);
        break;
      }
      case 11:
      case 12:  // the same size, with the old time put back: only the change time tells
        rewrite_in_place(path, true);
        break;
      case 13: {  // a second name made later, outside the folder, and a write through it
        if (!fs::exists(path)) return;
        const fs::path link = root_ / ("late-link-" + name);
        fs::remove(link);
        fs::create_hard_link(path, link);
        rewrite_in_place(link, true);
        late_link_ = true;
        break;
      }
      default:  // the output depends on now: ages and the completion windows move
        now_ += pick(0, 3) == 0 ? -pick(1, 100) : pick(1, 20000);
        break;
    }
  }

  // Whether the next scan must look at every file: a second name made outside the folder for a
  // record already read shows nowhere but in the record's own change time.
  bool take_late_link() { return std::exchange(late_link_, false); }

 private:
  // Another record in place; with keep_time, one of the same size with the file's times put
  // back as they were.
  void rewrite_in_place(const fs::path& path, bool keep_time = false) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return;
    std::string text = record();
    if (keep_time || pick(0, 1) == 0) text = same_size(static_cast<std::uintmax_t>(before.st_size));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_whole(fd, text);
    ::close(fd);
    if (!keep_time) return stamp(path);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::int64_t pick(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }

  std::string record() {
    static const char* STATUS[] = {"done",        "Closed",    "open",    "active",
                                   "claimed",     "in_review", "blocked", "needs_revision",
                                   "in_progress", "weird",     ""};
    static const char* WHO[] = {
        "C1_Engineer_1", "C1_Engineer_2", "Engineer-2", "A1_CEO", "B1_PM_1", "VELMAR:A1_CEO", ""};
    switch (pick(0, 19)) {
      case 0:
        return "{\"status\": ";  // not JSON
      case 1:
        return "[1,2]";  // JSON, but no record fields
      default:
        break;
    }
    Json rec = Json::object();
    rec["id"] = "T-" + std::to_string(pick(0, 99));
    rec["status"] = STATUS[pick(0, 10)];
    rec["to"] = WHO[pick(0, 6)];
    rec["title"] = std::string(static_cast<std::size_t>(pick(0, 90)), 'x');
    if (pick(0, 3) > 0) rec["claimedAt"] = iso_utc(now_ - pick(-100, 40000));
    if (pick(0, 3) > 0) rec["updatedAt"] = iso_utc(now_ - pick(-100, 40000));
    if (pick(0, 2) == 0) rec["blockedAt"] = iso_utc(now_ - pick(-100, 9000));
    if (pick(0, 2) == 0) rec["blockedReason"] = std::string(static_cast<std::size_t>(pick(0, 150)), 'r');
    return rec.dump();
  }

  // Another record of exactly `size` bytes (its title padded), or other bytes when a record
  // cannot be that short.
  std::string same_size(std::uintmax_t size) {
    std::string text = record();
    if (text.size() < size) {
      Json rec = Json::object();
      rec["status"] = pick(0, 1) ? "active" : "blocked";
      rec["to"] = pick(0, 1) ? "C1_Engineer_1" : "A1_CEO";
      rec["title"] = "";
      const std::size_t bare = rec.dump().size();
      if (bare <= size) {
        rec["title"] = std::string(size - bare, static_cast<char>('a' + pick(0, 25)));
        return rec.dump();
      }
    }
    return std::string(static_cast<std::size_t>(size), ' ');
  }

  void stamp(const fs::path& p) {
    if (pick(0, 3) == 0) return;  // left at the write's own time
    file_clock_ns_ += pick(1, 900'000'000);
    const timespec t{static_cast<time_t>(file_clock_ns_ / 1'000'000'000),
                     static_cast<long>(file_clock_ns_ % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::mt19937 rng_;
  TempDir root_;
  fs::path dir_;
  std::int64_t now_ = NOW;
  std::int64_t file_clock_ns_ = 1'600'000'000'000'000'001;
  bool late_link_ = false;
  int names_;
};

TEST(TasksMemo, AnswersAsAFullReadAfterEveryChange) {
  int partial = 0, scans = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    Folder folder(seed);
    for (int i = 0; i < 150; ++i) {
      // Now and then the periodic look at every file falls on a scan the journal had changes
      // for; those changes must not be lost to it.
      folder.step();
      if (folder.take_late_link() || i % 7 == 3) look_at_every_file_next();
      if (HasFatalFailure()) return;
      const Json full = scan_dir_uncached(folder.dir(), folder.now());
      ASSERT_EQ(scan_dir(folder.dir(), folder.now()).dump(), full.dump()) << "seed " << seed << " step " << i;
      partial += last_scan_work().whole ? 0 : 1;
      // A second look at an unchanged folder is served from what was kept.
      ASSERT_EQ(scan_dir(folder.dir(), folder.now()).dump(), full.dump()) << "seed " << seed << " step " << i;
      scans += 1;
    }
  }
  // The folder's journal answered for most scans, so the comparison held it to account.
  EXPECT_GT(partial, scans / 2);
}

// A folder large enough that the result is added up from several runs of files, each gathered
// again only when one of its files changed: changes that fall in one run or in several before
// a scan, records that go or come, and the clock moving.
TEST(TasksMemo, AnswersAsAFullReadWhereChangesFallAcrossALargeFolder) {
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    Folder folder(seed, 1300);
    folder.fill();
    look_at_every_file_next();
    for (int i = 0; i < 60; ++i) {
      for (int j = 0; j <= i % 3; ++j) folder.step();
      if (folder.take_late_link() || i % 20 == 19) look_at_every_file_next();
      if (HasFatalFailure()) return;
      ASSERT_EQ(scan_dir(folder.dir(), folder.now()).dump(),
                scan_dir_uncached(folder.dir(), folder.now()).dump())
          << "seed " << seed << " step " << i;
    }
  }
}

// Where a clock lies so far out that ages stop telling blocked times apart, the longest blocked
// are the first listed, wherever in the folder they lie.
TEST(TasksMemo, BlockedTimesPastTheClocksReachOrderByListing) {
  TempDir root;
  const fs::path dir = root / "tasks";
  fs::create_directories(dir);
  // Every record blocked, at times over the whole range of four-digit years in no order, some
  // before 1970 and some after, in a folder of several hundred records.
  for (int i = 0; i < 1100; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "%04d-01-01T00:00:00Z", 1 + (i * 7919) % 9000);
    const Json rec = {{"id", "T-" + std::to_string(i)}, {"status", "blocked"}, {"blockedAt", at}};
    std::ofstream(dir / ("t" + std::to_string(i) + ".json")) << rec.dump();
  }
  for (const std::int64_t now :
       {std::numeric_limits<std::int64_t>::min(), NOW, std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(scan_dir(dir, now).dump(), scan_dir_uncached(dir, now).dump()) << now;
}

// The folder's journal decides how much a scan looks at: only what it names while it keeps
// track, every file once it lost track of the folder. Either way the answer is a full read's.
TEST(TasksMemo, LooksAtEveryFileOnlyWhenTheJournalLostTrack) {
  constexpr int FILES = 20;
  const auto rec = [](int i) {
    return R"({"status":"open","to":"A1_CEO","title":")" + std::string(i, 'x') + "\"}";
  };
  // Written long ago, so a look at a file's key alone can stand for its bytes once their change
  // times lie clearly before the scan (which the case below waits for).
  const auto fill = [&](const fs::path& dir) {
    fs::create_directories(dir);
    for (int i = 0; i < FILES; ++i) {
      const fs::path p = dir / ("t" + std::to_string(i) + ".json");
      std::ofstream(p) << rec(i);
      const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
  };
  long queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  using Change = std::function<void(const fs::path& root, const fs::path& dir)>;
  // Whether a rename over a record leaves it in its place in the listing here (the journal
  // knows the file system); where it may move, the folder is listed again to learn where.
  const std::size_t moves = [] {
    TempDir probe;
    const int fd = ::open(probe.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    quarnel_platform::FolderJournal journal;
    const bool keeps = journal.arm(fd) && journal.take(fd).renames_keep_place;
    ::close(fd);
    return keeps ? 0u : 1u;
  }();
  struct Case {
    const char* what;
    Change change;
    bool whole;
    std::size_t looked_up, read, listings;
  } cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path&) {}, false, 1, 0, 0},
      {"a record rewritten in place",
       [&](const fs::path&, const fs::path& dir) { std::ofstream(dir / "t3.json") << rec(30); }, false, 1, 1,
       0},
      {"a record replaced by a rename",
       [&](const fs::path&, const fs::path& dir) {
         std::ofstream(dir / ".t4.tmp") << R"({"status":"blocked"})";
         fs::rename(dir / ".t4.tmp", dir / "t4.json");
       },
       false, 1, 1, moves},
      {"a record replaced twice, once by a rename onto a new name",
       [&](const fs::path&, const fs::path& dir) {
         std::ofstream(dir / ".t4.tmp") << R"({"status":"blocked"})";
         fs::rename(dir / ".t4.tmp", dir / "t4.json");
         fs::rename(dir / "t4.json", dir / "new.json");
       },
       false, 1, 1, 1},
      {"a record removed, and one renamed over another",
       [&](const fs::path&, const fs::path& dir) {
         fs::remove(dir / "t6.json");
         fs::rename(dir / "t7.json", dir / "t8.json");
       },
       false, 1, 1, moves},
      {"a record removed and made again",
       [&](const fs::path&, const fs::path& dir) {
         fs::remove(dir / "t6.json");
         std::ofstream(dir / "t6.json") << rec(6);
       },
       false, 1, 1, 1},
      {"another kind of file renamed over a record",
       [&](const fs::path&, const fs::path& dir) {
         fs::create_symlink("t1.json", dir / "link");
         fs::rename(dir / "link", dir / "t9.json");
       },
       false, 1, 0, moves},
      {"files that are no records made and removed",
       [&](const fs::path&, const fs::path& dir) {
         std::ofstream(dir / "scratch.tmp") << "x";
         fs::create_directory(dir / "sub");
         fs::rename(dir / "scratch.tmp", dir / "sub" / "scratch.tmp");
       },
       false, 1, 0, 0},
      {"a record written through its second link",
       [&](const fs::path& root, const fs::path&) {
         std::ofstream(root / "second-link") << rec(40);
         const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
         ::utimensat(AT_FDCWD, (root / "second-link").c_str(), times, 0);
       },
       false, 1, 1, 0},
      {"the folder replaced",
       [&](const fs::path& root, const fs::path& dir) {
         fs::rename(dir, root / "old");
         fill(dir);
       },
       true, FILES, FILES, 1},
      {"a folder above it replaced",
       [&](const fs::path& root, const fs::path& dir) {
         fs::rename(root / "bus", root / "old-bus");
         fill(dir);
       },
       true, FILES, FILES, 1},
      {"the kernel's queue overflowed",
       [&](const fs::path&, const fs::path& dir) {
         // Two files in turn, since the kernel merges an event with the same one before it.
         for (long i = 0; i <= queue_limit; ++i) {
           const fs::path p = dir / (i % 2 ? "t1.json" : "t2.json");
           const timespec times[2] = {{1'600'000'000, i}, {1'600'000'000, i}};
           ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         }
       },
       true, FILES, 2, 1},
  };
  for (const auto& c : cases) {
    if (queue_limit <= 0 || queue_limit > 1'000'000) continue;  // no overflow within reach
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path dir = root / "bus" / "tasks";
    fill(dir);
    ASSERT_EQ(::link((dir / "t5.json").c_str(), (root / "second-link").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)scan_dir(dir, NOW);
    c.change(root.path(), dir);
    EXPECT_EQ(scan_dir(dir, NOW).dump(), scan_dir_uncached(dir, NOW).dump());
    const ScanWork work = last_scan_work();
    EXPECT_EQ(work.whole, c.whole);
    // The file with a second link is looked up at every scan the journal answers for.
    EXPECT_EQ(work.looked_up, c.looked_up);
    EXPECT_EQ(work.read, c.read);
    EXPECT_EQ(work.listings, c.listings);
    // Tracked again from here on: a file read while its change time was too fresh to trust is
    // read once more (here the one written through its second link), then no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)scan_dir(dir, NOW);
    EXPECT_LE(last_scan_work().read, 1u);
    (void)scan_dir(dir, NOW);
    EXPECT_FALSE(last_scan_work().whole);
    EXPECT_EQ(last_scan_work().read, 0u);
  }
}

TEST(TasksMemo, ARewriteThatKeepsSizeAndTimeIsSeenByEveryKindOfScan) {
  // "active" and "closed" are of one length, and the old times are put back after the write:
  // nothing but the file's change time, or the journal's word, tells the record changed.
  const std::string before = R"({"status":"active","to":"A1_CEO"})";
  const std::string after = R"({"status":"closed","to":"A1_CEO"})";
  const auto rewrite = [&](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << after;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    bool second_link;  // the record has a second name outside the folder, written through
    bool full;         // the scan after the write is the periodic look at every file
  } cases[] = {
      {"in place, next scan from the journal", false, false},
      {"in place, next scan looks at every file", false, true},
      {"through a second link, next scan from the journal", true, false},
      {"through a second link, next scan looks at every file", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path dir = root / "tasks";
    fs::create_directories(dir);
    const fs::path file = dir / "t.json";
    std::ofstream(file) << before;
    const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    if (c.second_link) fs::create_hard_link(file, root / "elsewhere.json");
    ASSERT_EQ(scan_dir(dir, NOW)["current_tasks"].size(), 1u);
    ASSERT_EQ(scan_dir(dir, NOW)["current_tasks"].size(), 1u);
    rewrite(c.second_link ? root / "elsewhere.json" : file);
    if (c.full) look_at_every_file_next();
    const Json got = scan_dir(dir, NOW);
    EXPECT_EQ(last_scan_work().whole, c.full);
    EXPECT_EQ(got["completed_8h"], 0);  // a closed record without times counts in no window
    EXPECT_EQ(got["current_tasks"], Json::object());
    EXPECT_EQ(got.dump(), scan_dir_uncached(dir, NOW).dump());
  }
}

TEST(TasksMemo, AFolderTakenInSlicesAnswersInListingOrder) {
  // Enough files for the look at every file to share them out to several threads; the
  // first-met answers (pending order, current tasks, ties among the blocked) show any seam.
  TempDir root;
  const fs::path dir = root / "tasks";
  fs::create_directories(dir);
  static const char* STATUS[] = {"active", "blocked", "open", "done", "in_review"};
  static const char* WHO[] = {"C1_Engineer_1", "A1_CEO",     "B1_PM_1",
                              "C1_Engineer_2", "Engineer-2", "D1_Validator_1"};
  for (int i = 0; i < 2100; ++i) {
    Json rec = {{"id", "T-" + std::to_string(i)}, {"status", STATUS[i % 5]}, {"to", WHO[(i / 7) % 6]}};
    std::ofstream(dir / ("t" + std::to_string(i) + ".json")) << rec.dump();
  }
  for (int round = 0; round < 2; ++round) {
    // The second round looks at every file again and reuses what it kept.
    EXPECT_EQ(scan_dir(dir, NOW).dump(), scan_dir_uncached(dir, NOW).dump()) << round;
    EXPECT_TRUE(last_scan_work().whole);
    fs::rename(dir, root / "moved");
    fs::rename(root / "moved", dir);
  }
}

TEST(TasksMemo, ARewriteWithinOneTickOfTheFileClockIsStillSeen) {
  // A file system stamps a write with the kernel's coarse clock, cut to its granularity, so
  // a rewrite in place right after a read can keep both size and time. The stamps here are
  // set that way by hand (newer kernels stamp finer on their own), at nanosecond and at
  // whole-second granularity; rewrites back to back fall within one tick nearly every time.
  TempDir root;
  const fs::path file = root / "t.json";
  for (bool whole_seconds : {false, true}) {
    for (int i = 0; i < 20; ++i) {
      const char* status = i % 2 ? "active" : "closed";  // same length: the size stays
      std::ofstream(file, std::ios::trunc) << R"({"status":")" << status << R"(","to":"A1_CEO"})";
      timespec stamp{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &stamp);
      if (whole_seconds) stamp.tv_nsec = 0;
      const timespec times[2] = {stamp, stamp};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      ASSERT_EQ(scan_dir(root.path(), 0).dump(), scan_dir_uncached(root.path(), 0).dump())
          << i << (whole_seconds ? " whole seconds" : " nanoseconds");
    }
  }
}

TEST(TasksMemo, KeepsRecordsOnlyForTheFilesPresent) {
  TempDir root;
  const fs::path dir = root / "tasks";
  fs::create_directories(dir);
  for (int i = 0; i < 20; ++i)
    std::ofstream(dir / ("t" + std::to_string(i) + ".json")) << R"({"status":"open"})";
  std::ofstream(dir / "notes.txt") << "{}";
  EXPECT_EQ(scan_dir(dir, 0)["total"], 20);
  EXPECT_EQ(remembered_records(), 20u);
  for (int i = 0; i < 15; ++i) fs::remove(dir / ("t" + std::to_string(i) + ".json"));
  EXPECT_EQ(scan_dir(dir, 0)["total"], 5);
  EXPECT_EQ(remembered_records(), 5u);
  fs::remove_all(dir);
  EXPECT_EQ(scan_dir(dir, 0), empty_result());
  EXPECT_EQ(remembered_records(), 0u);
}

TEST(TasksMemo, ConcurrentScansWhileFilesChange) {
  Folder folder(99);
  bool late_link = false;
  for (int i = 0; i < 40; ++i) {
    folder.step();
    late_link |= folder.take_late_link();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; ++t) {
    scanners.emplace_back([&stop, dir = folder.dir(), now = folder.now()] {
      while (!stop) (void)scan_dir(dir, now);
    });
  }
  for (int i = 0; i < 200; ++i) {
    folder.step();
    late_link |= folder.take_late_link();
  }
  stop = true;
  for (auto& t : scanners) t.join();
  if (late_link) look_at_every_file_next();
  EXPECT_EQ(scan_dir(folder.dir(), folder.now()).dump(),
            scan_dir_uncached(folder.dir(), folder.now()).dump());
}

}  // namespace
}  // namespace quarnel_core::sources::tasks

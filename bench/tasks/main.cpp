// tasks-bench: the task-record scan over a folder of generated records: a full read as a ratio
// to reading the same files with cat in the same run (both with a warm page cache), then what
// the kept scan costs for the periodic look at every file and for a push after one agent's
// write (a record renamed over, rewritten in place, or added). Every round checks that the kept
// scan still answers as a full read.
//
//   tasks-bench [--tasks N] [--rounds R] [--dir FOLDER]
//
// Without --dir the records are generated into a temporary folder that is removed after.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/stats.hpp"
#include "platform/process.hpp"
#include "quarnel-base/atomic_file.hpp"
#include "quarnel-base/testing/iso_time.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/sources/tasks.hpp"
#include "quarnel-core/util/dir.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;
using quarnel_base::Json;
using quarnel_base::testing::iso_utc;

// Records shaped like the agents' own: a mix of statuses and assignees, times over the last
// day, a body of a few hundred bytes and a short history.
void generate(const fs::path& dir, int n) {
  static const char* STATUS[] = {"done",      "open",   "active", "blocked",
                                 "in_review", "queued", "closed", "claimed"};
  static const char* WHO[] = {"C1_Engineer_1", "C1_Engineer_2", "C1_Engineer_3",  "C2_Code_Reviewer_1",
                              "B1_PM_1",       "A1_CEO",        "D1_Validator_1", "Engineer-2"};
  const std::int64_t now = quarnel_base::now_unix_secs();
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    const std::int64_t updated = now - (i * 37) % 86400;
    Json rec = {{"id", "T-" + std::to_string(i)},
                {"title", "Implement part " + std::to_string(i) + " of the ingestion pipeline and its tests"},
                {"status", STATUS[i % 8]},
                {"to", WHO[i % 8]},
                {"from", "B1_PM_1"},
                {"createdAt", iso_utc(updated - 7200)},
                {"claimedAt", iso_utc(updated - 3600 - i % 600)},
                {"updatedAt", iso_utc(updated)},
                {"priority", i % 5},
                {"main_line_id", "ML-" + std::to_string(i % 40)},
                {"body", std::string(400 + i % 300, 'x')},
                {"history", Json::array({{{"at", iso_utc(updated - 7200)}, {"kind", "created"}},
                                         {{"at", iso_utc(updated - 3600)}, {"kind", "claimed"}},
                                         {{"at", iso_utc(updated)}, {"kind", "updated"}}})}};
    if (rec["status"] == "blocked") {
      rec["blockedReason"] = "waiting on review of the schema change";
      rec["blockedAt"] = iso_utc(updated - 60);
    }
    std::ofstream(dir / ("T-" + std::to_string(i) + ".json")) << rec.dump(2);
  }
}

// cat of every record, its output discarded, as one shell command in the folder.
double cat_ms(const fs::path& dir) {
  quarnel_platform::process::Spec spec;
  spec.argv = {"sh", "-c", "cd \"$1\" && exec cat -- *.json >/dev/null", "sh", dir.string()};
  const auto t0 = Clock::now();
  if (!quarnel_platform::process::run(spec)) return -1;
  return ms_since(t0);
}

// The walk and the reads alone, without parsing: what the scan adds over plain I/O.
double read_only_ms(const fs::path& dir) {
  namespace util = quarnel_core::util;
  const auto t0 = Clock::now();
  util::ReadBuffer buf;
  std::size_t bytes = 0;
  util::for_each_child(dir, [&](const util::DirEntry& e) {
    if (e.type == util::EntryType::Regular && util::read_child_bytes(e.dir_fd, e.name, buf, 64))
      bytes += buf.size;
  });
  const double ms = ms_since(t0);
  return bytes > 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 10000, rounds = 15;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--tasks"))
      tasks = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir"))
      dir = argv[i + 1];
  }
  std::optional<quarnel_base::testing::TempDir> own;
  if (dir.empty()) {
    own.emplace("tasks-bench");
    dir = own->path() / "bus" / "tasks";
    generate(dir, tasks);
  }

  namespace scans = quarnel_core::sources::tasks;
  // One time for the whole run, so that the answers compared differ only by what was read.
  const std::int64_t at = quarnel_base::now_unix_secs();
  const auto now = [at] { return at; };
  // Warm the page cache for both sides, and the scans' memo.
  cat_ms(dir);
  Json r = scans::scan_dir(dir, now());
  std::vector<double> full, cat, reads, look, renamed, rewritten, added;
  // A record as an agent writes it: a temporary file beside it, renamed over it.
  const auto rename_over = [&](const fs::path& record, int round) {
    const std::string status = round % 2 ? "active" : "blocked";
    return bool(quarnel_base::write_file_atomically(
        record, R"({"id":"T-bench","status":")" + status + R"(","to":"C1_Engineer_1"})"));
  };
  const auto timed_scan = [&](std::vector<double>& into) {
    const auto t0 = Clock::now();
    r = scans::scan_dir(dir, now());
    into.push_back(ms_since(t0));
  };
  for (int i = 0; i < rounds; ++i) {
    // Every file read and parsed, as a process that starts reads them.
    auto t0 = Clock::now();
    const Json fresh = scans::scan_dir_uncached(dir, now());
    full.push_back(ms_since(t0));
    cat.push_back(cat_ms(dir));
    reads.push_back(read_only_ms(dir));
    // The periodic look at every file: each one's identity, none read.
    scans::look_at_every_file_next();
    timed_scan(look);
    // What a push after one agent's write costs.
    if (!rename_over(dir / "T-7.json", i)) {
      std::fprintf(stderr, "tasks-bench: cannot write a record\n");
      return 1;
    }
    timed_scan(renamed);
    std::ofstream(dir / "T-8.json") << R"({"id":"T-8","status":")" << (i % 2 ? "open" : "done") << "\"}";
    timed_scan(rewritten);
    std::ofstream(dir / ("T-new-" + std::to_string(i) + ".json")) << R"({"status":"open"})";
    timed_scan(added);
    if (r.dump() != scans::scan_dir_uncached(dir, now()).dump()) {
      std::fprintf(stderr, "tasks-bench: the kept scan differs from a full read\n");
      return 1;
    }
  }
  const double f = median(full), c = median(cat), push = median(renamed);
  const auto total = static_cast<long long>(r["total"].get<std::int64_t>());
  std::printf(
      "full read of %lld records: %.1f ms; cat of the same files %.1f ms; ratio %.2f (target <= 1.50)\n",
      total, f, c, c > 0 ? f / c : 0);
  std::printf("walk and reads alone, no parsing: %.1f ms\n", median(reads));
  std::printf("look at every file (identities only, none read): %.1f ms\n", median(look));
  std::printf("push after one record renamed over: %.2f ms (target <= 5.00, ratio %.2f)\n", push, push / 5.0);
  std::printf("push after one record rewritten in place: %.2f ms\n", median(rewritten));
  std::printf("push after a new record (the folder listed): %.2f ms\n", median(added));
  return 0;
}

// bridge-bench: the bridge's tier and governance reports over one generated workspace, each
// made by a process of its own so that the kernel counts its CPU time (and the part of it spent
// in the kernel itself: one open, status, read and close per record) and its peak resident
// memory alone: as the bridge reads the task records now (one at a time, only the fields a
// report uses, each under the task scan's limit of one record) and as it read them before
// (every record parsed whole into an ordered document, all held at once). Memory is counted
// over an idle process of the same program; the reports made both ways must be the same bytes.
//
//   bridge-bench --state STATE_ROOT [--line ID] [--rounds R]
//   bridge-bench --child streamed|whole|idle tier|governance STATE_ROOT ID OUT_FILE
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bridge/src/reports.hpp"
#include "bridge/src/testing/whole_records.hpp"
#include "common/child.hpp"
#include "common/proc.hpp"
#include "common/report.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-core/sources/tasks.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace reports = quarnel_bridge::reports;
using bench::format;
using quarnel_base::Json;

// One report, made and written to out_file; what the parent measures.
int child(const std::string& mode, const std::string& report, const fs::path& root, const std::string& line,
          const fs::path& out_file) {
  if (mode == "idle") return 0;
  const bool whole = mode == "whole";
  std::string text;
  if (report == "governance") {
    text = (whole ? reports::governance_metrics(quarnel_bridge::testing::whole_records(root), true)
                  : reports::governance_metrics(root, true))
               .dump();
  } else {
    const auto r =
        whole ? reports::verify_mainline_tier(quarnel_bridge::testing::whole_records(root), root, line)
              : reports::verify_mainline_tier(root, line);
    text = r ? r->dump() : "error: " + r.error();
  }
  std::ofstream(out_file, std::ios::binary) << text;
  return 0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Measured {
  bool ok = true;
  double cpu_ms = 0;     // median over the rounds
  double system_ms = 0;  // of the same round
  double peak_mib = 0;   // the greatest over the rounds
  std::string output;
};

Measured measure(const std::string& mode, const std::string& report, const fs::path& root,
                 const std::string& line, const fs::path& out_file, int rounds) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Measured m;
  std::vector<bench::RunCost> runs;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(out_file);
    runs.push_back(bench::run_to_end(
        {bench::self_exe().string(), "--child", mode, report, root.string(), line, out_file.string()}, env));
    m.ok = m.ok && runs.back().ok;
    m.peak_mib = std::max(m.peak_mib, runs.back().peak_mib);
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.cpu_ms < b.cpu_ms; });
  m.cpu_ms = runs[runs.size() / 2].cpu_ms;
  m.system_ms = runs[runs.size() / 2].system_ms;
  m.output = read_all(out_file);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], argv[4], argv[5], argv[6]);
  fs::path root;
  std::string line = "ML-001";
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--state")) {
      root = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--line")) {
      line = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--rounds")) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: bridge-bench --state STATE_ROOT [--line ID] [--rounds R]\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: bridge-bench --state STATE_ROOT [--line ID] [--rounds R]\n");
    return 2;
  }
  std::size_t records = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root / "bus" / "tasks", ec), end; !ec && it != end; it.increment(ec))
    records += it->path().extension() == ".json";
  const auto log_bytes = fs::file_size(root / "bus" / "events.jsonl", ec);

  bench::Report report(format("the bridge's reports over %zu task records", records));
  report.note("bus log", ec ? std::string("none") : format("%.1f MB", static_cast<double>(log_bytes) / 1e6));
  quarnel_base::testing::TempDir tmp("bridge-bench");
  const fs::path out = tmp / "report.json";
  // The page cache warmed for both readings alike.
  (void)measure("whole", "governance", root, line, out, 1);
  const Measured idle = measure("idle", "governance", root, line, out, rounds);
  report.note("peak resident memory of an idle process", format("%.1f MiB", idle.peak_mib));
  const double cap_mib = static_cast<double>(quarnel_core::sources::tasks::MAX_RECORD_BYTES) / (1 << 20);
  for (const std::string name : {"tier", "governance"}) {
    const std::string what = name == "tier" ? "tier report (" + line + ")" : "governance report";
    const Measured before = measure("whole", name, root, line, out, rounds);
    const Measured after = measure("streamed", name, root, line, out, rounds);
    const bool ok = before.ok && after.ok;
    report.add(what + " CPU time, read one record at a time against read whole",
               ok ? format("%.0f ms (system %.0f) against %.0f ms (system %.0f)", after.cpu_ms,
                           after.system_ms, before.cpu_ms, before.system_ms)
                  : std::string("a run failed"),
               "<= 1x (no slower)",
               ok && before.cpu_ms > 0 ? std::optional(after.cpu_ms / before.cpu_ms) : std::nullopt, 1.0);
    const double over = after.peak_mib - idle.peak_mib;
    report.add(what + " peak memory over an idle process, read one record at a time",
               ok ? format("%.1f MiB (read whole: %.1f MiB)", over, before.peak_mib - idle.peak_mib)
                  : std::string("a run failed"),
               format("<= the %.0f MiB cap of one record", cap_mib),
               ok ? std::optional(over / cap_mib) : std::nullopt, 1.0);
    report.check(what + " the same bytes both ways", ok && after.output == before.output ? "yes" : "no",
                 "yes", ok && after.output == before.output);
  }
  report.print();
  return report.missed() == 0 ? 0 : 1;
}

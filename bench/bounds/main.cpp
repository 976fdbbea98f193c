// bounds-bench: inputs that are merely large.
//
// 1. One bus line holding an object of 100,000 keys through the JSON reader, against the same
//    keys as 1,000 objects of 100 (what its bytes cost at the parser's speed) and against the
//    library's own builder; then a line of the 16 MiB a line may hold.
// 2. The bridge's tier report over a bus log that ends in a 96 MiB line without a line end,
//    and over one that grew by a 64 GiB hole: the program's peak resident memory against a
//    run over a small log.
//
//   bounds-bench [--rounds R] [--quick]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/proc.hpp"
#include "common/report.hpp"
#include "common/stats.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::format;
using bench::median;
using bench::ms_since;
using quarnel_base::Json;

// An event line whose object holds `keys` members besides its time and kind.
std::string wide_line(std::size_t keys) {
  std::string s = R"({"at":"2026-12-16T10:00:00Z","kind":"wide")";
  for (std::size_t i = 0; i < keys; ++i) s += ",\"field_" + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

// The same members spread over objects of `per` keys each.
std::vector<std::string> narrow_lines(std::size_t keys, std::size_t per) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < keys; start += per) {
    std::string s = R"({"at":"2026-12-16T10:00:00Z","kind":"narrow")";
    for (std::size_t i = start; i < std::min(keys, start + per); ++i)
      s += ",\"field_" + std::to_string(i) + "\":" + std::to_string(i);
    out.push_back(s + "}");
  }
  return out;
}

template <class Fn>
double median_ms(int rounds, Fn&& fn) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    fn();
    samples.push_back(ms_since(t0));
  }
  return median(samples);
}

void must_parse(std::string_view text, std::size_t want_size) {
  auto doc = quarnel_base::parse_json(text);
  if (!doc || doc->size() != want_size) {
    std::fprintf(stderr, "bounds-bench: a line did not parse as expected\n");
    std::exit(2);
  }
}

// quarnel-bridge verify-mainline-tier over the state root, its output discarded.
bench::RunCost run_bridge(const fs::path& project, const fs::path& state_root, const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("PROJECT_ROOT=") || v.starts_with("QUARNEL_STATE_ROOT_OVERRIDE=") ||
        v.starts_with("QUARNEL_TEST_ALLOW_TMPDIR=") || v.starts_with("HOME="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("PROJECT_ROOT=" + project.string());
  env.push_back("QUARNEL_STATE_ROOT_OVERRIDE=" + state_root.string());
  env.push_back("QUARNEL_TEST_ALLOW_TMPDIR=1");
  env.push_back("HOME=" + home.string());
  return bench::run_to_end({BRIDGE_BIN, "verify-mainline-tier", "ML"}, env);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: bounds-bench [--rounds R] [--quick]\n");
      return 2;
    }
  }

  bench::Report report("large inputs: wide objects and the bridge's reading of the bus log");

  // The bridge runs first, while this process is small: a child is counted with the memory this
  // process holds when it starts the program.
  // The bridge over three logs: a small one, one ending in a 96 MiB unterminated line, one
  // that grew by a 64 GiB hole. Each names a task of the main line, so every line is parsed.
  quarnel_base::testing::TempDir tmp("bounds-bench");
  const fs::path project = tmp / "project", root = tmp / "state", home = tmp / "home";
  fs::create_directories(project);
  fs::create_directories(home);
  fs::create_directories(root / "bus" / "tasks");
  std::ofstream(root / "bus" / "tasks" / "T1.json") << R"({"id":"T1","main_line_id":"ML","status":"done"})";
  const fs::path log = root / "bus" / "events.jsonl";
  const std::string verdict =
      R"({"kind":"dual_review_verdict_1","task_id":"T1","by":"C2_Code_Reviewer_1","verdict":"pass"})"
      "\n";
  std::ofstream(log, std::ios::binary) << verdict;
  const bench::RunCost small = run_bridge(project, root, home);
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << R"({"kind":"task_progress","task_id":"T1","note":")";
    const std::string mb(std::size_t{1} << 20, 'x');
    for (int i = 0; i < 96; ++i) out << mb;
  }
  const bench::RunCost long_line = run_bridge(project, root, home);
  std::ofstream(log, std::ios::binary | std::ios::trunc) << verdict;
  fs::resize_file(log, std::uint64_t{64} << 30);
  std::ofstream(log, std::ios::binary | std::ios::app) << "\n" << verdict;
  const bench::RunCost hole = run_bridge(project, root, home);

  report.note("bridge peak resident memory, small log", format("%.1f MB", small.peak_mib));
  const double cap_mb = 16.0 * 1.048576;
  for (const auto& [name, run] :
       {std::pair{"a 96 MiB line without a line end", long_line}, std::pair{"a 64 GiB hole", hole}}) {
    const double over = run.peak_mib - small.peak_mib;
    report.add(std::string("bridge peak resident memory over the small log's, ") + name,
               run.ok ? format("%.1f MB (%.0f ms)", over, run.wall_ms) : std::string("the report failed"),
               "<= 2x the 16 MiB cap of one line",
               run.ok && small.ok ? std::optional(over / cap_mb) : std::nullopt, 2.0);
  }
  constexpr std::size_t KEYS = 100'000;
  const std::string wide = wide_line(KEYS);
  const auto narrow = narrow_lines(KEYS, 100);
  const double wide_ms = median_ms(rounds, [&] { must_parse(wide, KEYS + 2); });
  const double narrow_ms = median_ms(rounds, [&] {
    for (const auto& l : narrow) must_parse(l, std::min<std::size_t>(100, KEYS) + 2);
  });
  report.note("line of 100,000 keys", format("%.2f MB", static_cast<double>(wide.size()) / 1e6));
  report.note("parse of the 100,000-key line, median wall",
              format("%.1f ms (the same keys as 1,000 objects of 100: %.1f ms)", wide_ms, narrow_ms));
  {
    const auto t0 = Clock::now();
    const Json lib = Json::parse(wide);
    report.note("the library's own builder on the same line (one run)",
                format("%.1f ms (%zu keys)", ms_since(t0), lib.size()));
  }

  // The most keys, doubling from 100,000, that fit the cap of one line.
  std::size_t cap_keys = KEYS;
  while (wide_line(cap_keys * 2).size() < (std::size_t{16} << 20)) cap_keys *= 2;
  const std::string at_cap = wide_line(cap_keys);
  const auto narrow_cap = narrow_lines(cap_keys, 100);
  const double cap_ms = median_ms(quick ? 1 : std::min(rounds, 3), [&] { must_parse(at_cap, cap_keys + 2); });
  const double narrow_cap_ms = median_ms(quick ? 1 : std::min(rounds, 3), [&] {
    for (const auto& l : narrow_cap) must_parse(l, std::min<std::size_t>(100, cap_keys) + 2);
  });
  report.note(format("parse of a %.1f MB line of %zu keys, median wall",
                     static_cast<double>(at_cap.size()) / 1e6, cap_keys),
              format("%.1f ms (as objects of 100: %.1f ms)", cap_ms, narrow_cap_ms));
  // Linear in the keys: the time per key stays where it was on the smaller line.
  const double per_key_small = wide_ms / static_cast<double>(KEYS);
  const double per_key_cap = cap_ms / static_cast<double>(cap_keys);
  report.add("time per key, the large line over the 100,000-key one",
             format("%.3f us against %.3f us", per_key_cap * 1e3, per_key_small * 1e3), "<= 1.5 (linear)",
             per_key_small > 0 ? std::optional(per_key_cap / per_key_small) : std::nullopt, 1.5);

  report.print();
  return report.missed() == 0 ? 0 : 1;
}

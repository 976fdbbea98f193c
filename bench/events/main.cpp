// events-bench: the bus event readers on a large event log. scan_window reads the whole log and
// is measured against simdjson's own on-demand parse of the same bytes, read the same way:
// bounded reads, every line parsed and its `at` and `kind` read. scan reads only the log's end
// and is measured against its limit. The digest command, as the desk answers it (watermark
// read, window from what its reader kept), is timed on the same log with nothing new, beside a
// reading of the whole log for the same watermark; the log's folders are taken as the state
// root unless the caller names one. Both sides run on a warm page cache. The ratios are taken
// on CPU time, which waits for a busy machine's other programs leave out; wall time is shown
// beside it.
//
//   events-bench --log PATH [--rounds N]
//   events-bench --project P [--rounds N]
//
// bench/events/run writes the log with workspace-sim: its events span the two hours before
// the run, so the last hour and half hour of scan are full. With --project, each file source
// of a snapshot is timed instead on that project (its state root and HOME set by the caller),
// CPU time counting the programs a source runs: what every watcher push pays for each.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/report.hpp"
#include "common/stats.hpp"
#include "desk/src/commands/digest.hpp"
#include "desk/src/digest/digest.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-core/sources/backend_policy.hpp"
#include "quarnel-core/sources/events.hpp"
#include "quarnel-core/sources/git.hpp"
#include "quarnel-core/sources/state_md.hpp"
#include "quarnel-core/sources/statusline.hpp"
#include "quarnel-core/sources/tasks.hpp"
#include "quarnel-core/sources/tokens.hpp"

namespace {

namespace fs = std::filesystem;
namespace events = quarnel_core::sources::events;
using Clock = std::chrono::steady_clock;
using bench::format;
using quarnel_base::Json;

// This process's CPU time and that of the child programs it has reaped.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto ms = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3;
  };
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6 + ms(children.ru_utime) +
         ms(children.ru_stime);
}

// One run of a reader: CPU and wall milliseconds.
struct Cost {
  double cpu, wall;
};

template <class F>
Cost measure(F&& f) {
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  f();
  return {cpu_ms() - c0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

struct Costs {
  std::vector<double> cpu, wall;
  void add(Cost c) {
    cpu.push_back(c.cpu);
    wall.push_back(c.wall);
  }
  double cpu_ms() const { return bench::median(cpu); }
  double wall_ms() const { return bench::median(wall); }
};

// The log read in bounded pieces, each whole line parsed by simdjson's on-demand API with its
// `at` and `kind` read as texts: what any on-demand reader of the log pays at the least.
// False when no line held both.
bool simdjson_pass(const fs::path& log, std::size_t& lines) {
  constexpr std::size_t READ_BYTES = 1 << 20;
  simdjson::ondemand::parser parser;
  std::vector<char> buf(READ_BYTES * 2 + simdjson::SIMDJSON_PADDING);
  lines = 0;
  std::size_t read_both = 0;
  const quarnel_base::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t carry = 0;
  for (;;) {
    if (buf.size() < carry + READ_BYTES + simdjson::SIMDJSON_PADDING)
      buf.resize(carry + READ_BYTES + simdjson::SIMDJSON_PADDING);
    const ssize_t n = ::read(fd.get(), buf.data() + carry, READ_BYTES);
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + carry + static_cast<std::size_t>(n);
    for (;;) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) break;
      simdjson::ondemand::document doc;
      std::string_view at, kind;
      const auto cap = static_cast<std::size_t>(buf.data() + buf.size() - p);
      if (parser.iterate(p, static_cast<std::size_t>(nl - p), cap).get(doc) == simdjson::SUCCESS &&
          doc["at"].get_string().get(at) == simdjson::SUCCESS &&
          doc["kind"].get_string().get(kind) == simdjson::SUCCESS)
        ++read_both;
      ++lines;
      p = nl + 1;
    }
    carry = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, carry);
  }
  return read_both > 0;
}

}  // namespace

// Each file source once per round on the project, as a push with a new empty cache reads them.
int per_source(const fs::path& project, int rounds) {
  using Source = Json (*)(const fs::path&);
  const std::pair<const char*, Source> sources[] = {
      {"status line", quarnel_core::sources::statusline::load},
      {"tasks", quarnel_core::sources::tasks::scan},
      {"bus (events::scan)", events::scan},
      {"sprint (STATE.md)", quarnel_core::sources::state_md::load},
      {"git (its answer given again while the repository is unchanged)", quarnel_core::sources::git::info},
      {"tokens", quarnel_core::sources::tokens::scan},
      {"backend policy", quarnel_core::sources::backend_policy::load},
  };
  bench::Report report("file sources of one snapshot, on the demo workspace");
  // The repository was written just before; git's answer is given again only once its files
  // have settled, as they have on a workspace between commits.
  std::this_thread::sleep_for(quarnel_core::sources::git::SETTLED_AFTER + std::chrono::seconds(1));
  double cpu = 0, wall = 0;
  for (const auto& [name, source] : sources) {
    source(project);  // the first read fills what a source keeps between reads
    Costs c;
    for (int r = 0; r < std::max(rounds, 20); ++r) c.add(measure([&] { source(project); }));
    report.note(name, format("%.2f ms CPU (%.2f ms wall)", c.cpu_ms(), c.wall_ms()));
    cpu += c.cpu_ms();
    wall += c.wall_ms();
  }
  report.note("all of them", format("%.2f ms CPU (%.2f ms wall)", cpu, wall));
  Costs runs;
  for (int r = 0; r < rounds; ++r)
    runs.add(measure(
        [&] { quarnel_core::sources::git::info_within(project, quarnel_core::sources::git::TIME_LIMIT); }));
  report.note("git run afresh (three runs), not in the sum",
              format("%.2f ms CPU (%.2f ms wall)", runs.cpu_ms(), runs.wall_ms()));
  report.print();
  return 0;
}

// The digest with nothing new since its last call: the watermark just moved to the moment
// looked, as the panel leaves it, and an hour back, a window that holds events. Each beside a
// reading of the whole log for the same watermark.
void digest_figures(const fs::path& log, int rounds, bench::Report& report) {
  namespace commands = quarnel_desk::commands;
  ::setenv("QUARNEL_STATE_ROOT_OVERRIDE", log.parent_path().parent_path().c_str(), 0);
  ::setenv("QUARNEL_TEST_ALLOW_TMPDIR", "1", 0);
  struct Watermark {
    const char* figure;
    std::int64_t back;  // seconds before now
  } const watermarks[] = {
      {"qn_digest on a 300 MB log with nothing new", 0},
      {"qn_digest on a 300 MB log with nothing new, watermark an hour back", 3600},
  };
  for (const auto& w : watermarks) {
    const std::int64_t since = quarnel_base::now_unix_secs() - w.back;
    if (!quarnel_desk::digest::write_last_seen(since)) {
      report.add(w.figure, "the watermark could not be written", "<= 5 ms", std::nullopt, 1.0);
      continue;
    }
    Json first, again, whole;
    const Cost fill = measure([&] { first = commands::qn_digest(); });
    Costs kept, plain;
    for (int r = 0; r < std::max(rounds, 20); ++r) kept.add(measure([&] { again = commands::qn_digest(); }));
    for (int r = 0; r < rounds; ++r)
      plain.add(measure([&] { whole = events::scan_window_file(log, since); }));
    // The figure counts only when the command answered what a whole reading answers.
    bool same = again["since_ts"] == since;
    for (const char* key : {"since_ts", "total", "errors", "by_kind", "top_kinds"})
      same = same && again[key] == whole[key] && first[key] == whole[key];
    const double ms = kept.wall_ms();
    report.add(w.figure,
               format("%.3f ms wall (%.3f ms CPU); the whole log read: %.0f ms wall, %.0f x", ms,
                      kept.cpu_ms(), plain.wall_ms(), ms > 0 ? plain.wall_ms() / ms : 0.0),
               "<= 5 ms", same ? std::optional(ms / 5) : std::nullopt, 1.0);
    report.note(std::string("  its first call, which reads the log whole"),
                format("%.0f ms wall (%.0f ms CPU); events in the window: %lld", fill.wall, fill.cpu,
                       static_cast<long long>(whole["total"].get<std::int64_t>())));
  }
}

int main(int argc, char** argv) {
  int rounds = 3;
  fs::path log, project;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--log")) log = argv[i + 1];
    if (!std::strcmp(argv[i], "--project")) project = argv[i + 1];
  }
  if (!project.empty()) return per_source(project, rounds);
  std::error_code ec;
  const auto bytes = fs::file_size(log, ec);
  if (log.empty() || ec) {
    std::fprintf(stderr,
                 "usage: events-bench (--log PATH | --project P) [--rounds N] (see bench/events/run)\n");
    return 2;
  }
  const std::int64_t now = quarnel_base::now_unix_secs();

  std::size_t lines = 0;
  bool parsed = simdjson_pass(log, lines);  // warms the page cache
  Costs parse, window_all, window_half, tail_costs;
  Json all, half, tail;
  for (int r = 0; r < rounds; ++r) {
    parse.add(measure([&] { parsed = simdjson_pass(log, lines) && parsed; }));
    window_all.add(measure([&] { all = events::scan_window_file(log, 0); }));
    window_half.add(measure([&] { half = events::scan_window_file(log, now - 1800); }));
  }
  for (int r = 0; r < std::max(rounds, 20); ++r)
    tail_costs.add(measure([&] { tail = events::scan_file(log, now); }));
  const double parse_ms = parse.cpu_ms();

  bench::Report report("bus event readers");
  report.note("event log", format("%.1f MB, %zu lines", static_cast<double>(bytes) / 1e6, lines));
  report.note("simdjson kernels",
              format("%s chosen at run time (stage 1, DOM); on-demand iteration built for %s",
                     simdjson::get_active_implementation()->name().c_str(),
                     simdjson::builtin_implementation()->name().c_str()));
  report.note("simdjson on-demand parse of the same bytes",
              format("%.0f ms CPU (%.0f ms wall)", parse_ms, parse.wall_ms()));
  const bool counted =
      parsed && all["total"].get<std::int64_t>() > 0 && tail["total_1h"].get<std::int64_t>() > 0;
  const auto against_parse = [&](const char* figure, const Costs& c) {
    report.add(
        figure,
        format("%.0f ms CPU (%.0f ms wall, %.2f x)", c.cpu_ms(), c.wall_ms(), c.wall_ms() / parse.wall_ms()),
        format("<= 1.3 x parse (%.0f ms)", 1.3 * parse_ms),
        parse_ms > 0 && counted ? std::optional(c.cpu_ms() / parse_ms) : std::nullopt, 1.3);
  };
  against_parse("scan_window, every event in the window", window_all);
  against_parse("scan_window, the last half hour", window_half);
  report.note("events counted by scan_window (all / half hour)",
              format("%lld / %lld", static_cast<long long>(all["total"].get<std::int64_t>()),
                     static_cast<long long>(half["total"].get<std::int64_t>())));
  const double scan_ms = tail_costs.wall_ms();
  report.add("scan (the last 800,000 bytes), median wall",
             format("%.2f ms (%.2f ms CPU)", scan_ms, tail_costs.cpu_ms()), "<= 10 ms", scan_ms / 10, 1.0);
  report.note("events in scan's last hour",
              format("%lld", static_cast<long long>(tail["total_1h"].get<std::int64_t>())));
  digest_figures(log, rounds, report);
  report.print();
  return report.missed() == 0 ? 0 : 1;
}

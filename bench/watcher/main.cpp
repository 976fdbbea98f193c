// watcher-bench: the real back end, snapshots and all, on a busy workspace, driven through
// desk-driver as the window's page would drive it.
//
//   watcher-bench --driver PATH --project P --state S [--seconds 60] [--rate 1000]
//                 [--ask-every 5] [--samples 40] [--drain 120] [--cpu-target 1.0]
//                 [--cpu-with-children 0|1] [--bridge PATH] [--rewrites 100]
//
// HOME must be the simulated home folder the state root lies under; bench/watcher/run
// generates the workspace with workspace-sim. In order:
//   1. {"setup":true} starts the watcher; its first "qn://snapshot" is awaited.
//   2. qn_snapshot is asked on the idle workspace, each ask after the tasks' time-to-live so
//      every answer reads the records again.
//   3. Single appends at random moments, each in a window of its own: append-to-push latency.
//   4. The load: RATE event lines a second for SECONDS, qn_snapshot asked every ASK_EVERY
//      seconds meanwhile, the back end's CPU sampled each second from /proc, its resident
//      memory read at the start, middle and end; meanwhile REWRITES task records a second are
//      written again through a temporary file renamed over them, as the agents update records.
//      The last write blocks one task record.
//   5. The back end is given at most DRAIN seconds to go idle; the last pushed snapshot is
//      timed against the last write and checked for the blocked record.
// Every wait has a limit; the driver is killed when it does not end after its input closes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.hpp"
#include "common/proc.hpp"
#include "common/records.hpp"
#include "common/report.hpp"
#include "common/stats.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-core/roster.hpp"
#include "workspace-sim/sim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_base::Json;
using Clock = std::chrono::steady_clock;
using bench::format;

constexpr auto IDLE_TTL_GAP = 4s;  // longer than the tasks' time-to-live in the shared cache
constexpr double IDLE_CORES = 0.05;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU seconds (user and system, every thread) of a process; with `children`, those of the child
// programs it has run and reaped instead (git for every snapshot, among others).
double cpu_seconds(pid_t pid, bool children = false) {
  std::ifstream s("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the parenthesised name; utime and stime are fields 14 and 15, cutime and
  // cstime 16 and 17.
  std::istringstream rest(stat.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w && f.size() < 15;) f.push_back(w);
  if (f.size() < 15) return 0;
  const std::size_t at = children ? 13 : 11;
  return static_cast<double>(std::stoull(f[at]) + std::stoull(f[at + 1])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::ifstream s("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(s, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Everything the driver printed that the figures need, with the moment each line arrived.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<long long, Clock::time_point>> bus;  // seq, push
  std::vector<Clock::time_point> snapshots;
  // Snapshots that arrived after the last write: arrival, blocked tasks in it.
  std::vector<std::pair<Clock::time_point, std::int64_t>> after_mark;
  std::optional<Clock::time_point> mark;
  std::map<long long, std::pair<Clock::time_point, std::string>> answers;  // id -> arrival, line
  bool closed = false;
};

void read_output(bench::Child& driver, Seen& seen, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto line = driver.read_line(200ms);
    const auto at = Clock::now();
    if (!line) {
      if (driver.output_closed()) break;
      continue;
    }
    std::unique_lock lock(seen.mu);
    if (line->rfind(R"({"event":"qn://bus-event")", 0) == 0) {
      if (auto seq = bench::number_after(*line, "seq")) seen.bus.emplace_back(*seq, at);
    } else if (line->rfind(R"({"event":"qn://snapshot")", 0) == 0) {
      seen.snapshots.push_back(at);
      if (seen.mark && at >= *seen.mark) {
        lock.unlock();
        auto doc = quarnel_base::parse_json(*line);
        const std::int64_t blocked = doc ? bench::blocked_total((*doc)["payload"]) : -1;
        lock.lock();
        seen.after_mark.emplace_back(at, blocked);
      }
    } else if (line->rfind(R"({"id":)", 0) == 0) {
      if (auto id = bench::number_after(*line, "id")) seen.answers[*id] = {at, std::move(*line)};
    }
    seen.cv.notify_all();
  }
  std::lock_guard lock(seen.mu);
  seen.closed = true;
  seen.cv.notify_all();
}

// Appends one event line, shaped like the agents' own, with its place in the run.
class Writer {
 public:
  explicit Writer(const fs::path& log) : fd_(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
  bool ok() const { return static_cast<bool>(fd_); }
  long long next_seq() const { return seq_; }
  void write_line() {
    const auto& role =
        quarnel_core::roster::ROSTER[static_cast<std::size_t>(seq_) % quarnel_core::roster::ROSTER.size()];
    const std::string task = "T-" + std::to_string(1 + seq_ % 9000);
    const std::uint64_t ms = quarnel_base::now_unix_ms();
    const std::string line = format(
        "{\"seq\":%lld,\"at\":\"%s\",\"kind\":\"task_progress\",\"task_id\":\"%s\",\"agent_role\":\"%.*s\","
        "\"summary\":\"task_progress %s\"}\n",
        seq_,
        workspace_sim::rfc3339(static_cast<std::int64_t>(ms / 1000), static_cast<int>(ms % 1000)).c_str(),
        task.c_str(), static_cast<int>(role.id.size()), role.id.data(), task.c_str());
    ++seq_;
    if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) ++short_writes_;
  }
  long long short_writes() const { return short_writes_; }

 private:
  quarnel_base::UniqueFd fd_;
  long long seq_ = 0;
  long long short_writes_ = 0;
};

struct Options {
  fs::path driver, project, state;
  int seconds = 60, rate = 1000, ask_every = 5, samples = 40, drain = 120;
  double cpu_target = 1.0;
  bool with_children = false;  // the CPU target covers the child programs too
  // The companion program the probes and tier lookups start; empty: one that does not exist,
  // so every probe fails at once.
  fs::path bridge;
  int rewrites = 100;
};

class Bench {
 public:
  explicit Bench(const Options& o)
      : o_(o),
        driver_({o.driver.string()},
                {{"QUARNEL_PROJECT_DIR", o.project.string()},
                 {"QUARNEL_STATE_ROOT_OVERRIDE", o.state.string()},
                 {"QUARNEL_BRIDGE_BIN", (o.bridge.empty() ? o.project / "no-bridge" : o.bridge).string()},
                 {"DESK_DRIVER_LINGER_MS", "0"},
                 {"MOONSHOT_API_KEY", std::nullopt},
                 {"QUARNEL_DESK_AUTOMATION", std::nullopt}},
                err_file()),
        reader_([this] { read_output(driver_, seen_, stop_); }) {}

  ~Bench() {
    stop_ = true;
    driver_.close_input();
    reader_.join();
  }

  int run();

 private:
  fs::path err_file() const { return o_.state.parent_path() / "watcher-bench-driver.err"; }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(seen_.mu);
    return seen_.cv.wait_for(lock, limit, [&] { return pred() || seen_.closed; }) && pred();
  }

  long long ask() {
    const long long id = next_id_++;
    asked_[id] = Clock::now();
    driver_.send(format(R"({"id":%lld,"cmd":"qn_snapshot","args":{}})", id));
    return id;
  }

  // The answer time of an ask, or nullopt while unanswered.
  std::optional<double> answer_ms(long long id) {
    std::lock_guard lock(seen_.mu);
    auto it = seen_.answers.find(id);
    if (it == seen_.answers.end()) return std::nullopt;
    return ms_between(asked_[id], it->second.first);
  }

  // Waits, at most `limit`, until the back end has pushed no snapshot for a second and a
  // half and used next to no CPU over the last second. The moment it was idle, or nullopt.
  std::optional<Clock::time_point> wait_idle(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    double cpu = cpu_seconds(driver_.pid());
    auto at = Clock::now();
    while (Clock::now() < until) {
      std::this_thread::sleep_for(1s);
      const double c = cpu_seconds(driver_.pid());
      const auto now = Clock::now();
      const double cores = (c - cpu) / std::chrono::duration<double>(now - at).count();
      cpu = c;
      at = now;
      Clock::time_point last_push;
      bool closed;
      {
        std::lock_guard lock(seen_.mu);
        last_push = seen_.snapshots.empty() ? Clock::time_point{} : seen_.snapshots.back();
        closed = seen_.closed;
      }
      if (closed) return std::nullopt;
      if (cores < IDLE_CORES && now - last_push >= 1500ms) return last_push;
    }
    return std::nullopt;
  }

  Options o_;
  bench::Child driver_;
  Seen seen_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  long long next_id_ = 1;
  std::map<long long, Clock::time_point> asked_;
};

std::string tail_of(const fs::path& p, std::size_t max = 2000) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.size() > max ? s.substr(s.size() - max) : s;
}

int Bench::run() {
  if (!driver_.started()) {
    std::fprintf(stderr, "watcher-bench: cannot start %s\n", o_.driver.c_str());
    return 1;
  }
  Writer writer(o_.state / "bus" / "events.jsonl");
  const auto records = bench::unblocked_records(o_.state / "bus" / "tasks", 201);
  if (!writer.ok() || records.empty()) {
    std::fprintf(stderr, "watcher-bench: the workspace has no event log or no task record to block\n");
    return 1;
  }

  // 1. The watcher's start.
  const auto setup_at = Clock::now();
  driver_.send(R"({"setup":true})");
  if (!wait_for([&] { return !seen_.snapshots.empty(); }, 300s)) {
    std::fprintf(stderr, "watcher-bench: no first snapshot within 300 s\n%s\n", tail_of(err_file()).c_str());
    return 1;
  }
  const double first_snapshot_ms = ms_between(setup_at, seen_.snapshots.front());
  wait_idle(60s);

  // 2. qn_snapshot on the idle workspace.
  std::vector<double> idle_ms;
  std::int64_t blocked_before = -1;
  for (int i = 0; i < 3; ++i) {
    const long long id = ask();
    if (!wait_for([&] { return seen_.answers.count(id) > 0; }, 120s)) break;
    idle_ms.push_back(*answer_ms(id));
    if (i == 0) {
      std::lock_guard lock(seen_.mu);
      if (auto doc = quarnel_base::parse_json(seen_.answers[id].second))
        blocked_before = bench::blocked_total((*doc)["ok"]);
    }
    std::this_thread::sleep_until(asked_[id] + IDLE_TTL_GAP);
  }
  if (idle_ms.empty() || blocked_before < 0) {
    std::fprintf(stderr, "watcher-bench: qn_snapshot gave no snapshot on the idle workspace\n%s\n",
                 tail_of(err_file()).c_str());
    return 1;
  }

  // 3. Single appends, each well after the previous window closed.
  std::mt19937 rng(7);
  std::vector<Clock::time_point> written;
  for (int i = 0; i < o_.samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
    written.push_back(Clock::now());
    writer.write_line();
  }
  const auto idle_before_load = wait_idle(std::chrono::seconds(o_.drain));

  // 4. The load.
  const long long first_load_seq = writer.next_seq();
  const pid_t pid = driver_.pid();
  const double rss_start = rss_mib(pid);
  double rss_middle = 0;
  std::vector<double> cores, child_cores, whole_cores;
  std::atomic<bool> load_done{false};
  std::thread sampler([&] {
    double cpu = cpu_seconds(pid), child = cpu_seconds(pid, true);
    auto at = Clock::now();
    while (!load_done.load()) {
      std::this_thread::sleep_until(at + 1s);
      const double c = cpu_seconds(pid), k = cpu_seconds(pid, true);
      const auto now = Clock::now();
      const double secs = std::chrono::duration<double>(now - at).count();
      cores.push_back((c - cpu) / secs);
      child_cores.push_back((k - child) / secs);
      whole_cores.push_back(cores.back() + child_cores.back());
      cpu = c;
      child = k;
      at = now;
    }
  });
  std::vector<long long> load_asks;
  const long long total = static_cast<long long>(o_.rate) * o_.seconds;
  const long long ask_lines = static_cast<long long>(o_.rate) * o_.ask_every;
  // The records rewritten during the load; the first is left for the last write to block.
  const std::vector<fs::path> rewritten(records.size() > 1 ? records.begin() + 1 : records.end(),
                                        records.end());
  const long long rewrite_every =
      o_.rewrites > 0 && !rewritten.empty() ? std::max<long long>(1, o_.rate / o_.rewrites) : 0;
  std::size_t rewrites_done = 0, rewrites_failed = 0;
  const auto t0 = Clock::now();
  for (long long i = 0; i < total; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1'000'000 / o_.rate));
    writer.write_line();
    if (rewrite_every && i % rewrite_every == 0) {
      (bench::rewrite_record(rewritten[rewrites_done % rewritten.size()]) ? rewrites_done
                                                                          : rewrites_failed)++;
    }
    if (i > 0 && i % ask_lines == 0) load_asks.push_back(ask());
    if (i == total / 2) rss_middle = rss_mib(pid);
  }
  const bool blocked = bench::block_record(records.front());
  const auto last_write = Clock::now();
  {
    std::lock_guard lock(seen_.mu);
    seen_.mark = last_write;
  }
  const double rss_end = rss_mib(pid);
  const double wall = std::chrono::duration<double>(last_write - t0).count();
  load_done = true;
  sampler.join();

  // 5. The drain.
  const auto idle_at = wait_idle(std::chrono::seconds(o_.drain));
  const auto drain_end = Clock::now();
  driver_.close_input();
  const auto status = driver_.wait(40s);

  // ---- Figures ----
  std::vector<double> latency;
  std::size_t load_pushed = 0, disorder = 0;
  std::size_t snapshots_in_load = 0;
  std::optional<double> lag_ms, fresh_ms;
  bool last_shows = false;
  {
    std::lock_guard lock(seen_.mu);
    for (const auto& [seq, at] : seen_.bus)
      if (seq >= 0 && seq < static_cast<long long>(written.size()))
        latency.push_back(ms_between(written[static_cast<std::size_t>(seq)], at));
    long long expect = first_load_seq;
    for (const auto& [seq, at] : seen_.bus) {
      if (seq < first_load_seq) continue;
      ++load_pushed;
      if (seq != expect) ++disorder;
      expect = seq + 1;
    }
    for (const auto& at : seen_.snapshots)
      if (at >= t0 && at < last_write) ++snapshots_in_load;
    if (!seen_.after_mark.empty()) {
      lag_ms = ms_between(last_write, seen_.after_mark.back().first);
      last_shows = seen_.after_mark.back().second == blocked_before + 1;
      for (const auto& [at, n] : seen_.after_mark)
        if (n == blocked_before + 1) {
          fresh_ms = ms_between(last_write, at);
          break;
        }
    }
  }
  std::vector<double> loaded_ms;
  std::size_t unanswered = 0;
  for (long long id : load_asks) {
    if (auto ms = answer_ms(id)) {
      loaded_ms.push_back(*ms);
    } else {
      ++unanswered;
      loaded_ms.push_back(std::numeric_limits<double>::infinity());
    }
  }

  std::int64_t records_n = 0;
  {
    std::error_code ec;
    for (fs::directory_iterator it(o_.state / "bus" / "tasks", ec), end; !ec && it != end; it.increment(ec))
      ++records_n;
  }
  bench::Report report(format("watcher, %lld task records, %d event lines a second for %d s (desk-driver)",
                              static_cast<long long>(records_n), o_.rate, o_.seconds));
  report.note("the watcher's first snapshot after setup", format("%.0f ms", first_snapshot_ms));
  const double p99 = bench::percentile(latency, 0.99);
  report.add("bus event pushed after a single append, p99",
             format("%.1f ms (p50 %.1f ms, %zu of %d pushed)", p99, bench::percentile(latency, 0.5),
                    latency.size(), o_.samples),
             "<= 130 ms", latency.empty() ? std::nullopt : std::optional<double>(p99 / 130.0), 1.0);
  if (!idle_before_load) report.note("before the load", format("still busy after %d s", o_.drain));
  report.check("load lines pushed once each, in order",
               format("%zu of %lld, %zu out of order or repeated", load_pushed, total, disorder),
               "all, none out of order",
               load_pushed == static_cast<std::size_t>(total) && disorder == 0 && writer.short_writes() == 0);
  report.note("task records renamed over during the load",
              format("%zu (%.1f a second, %zu failed)", rewrites_done,
                     static_cast<double>(rewrites_done) / wall, rewrites_failed));
  report.note("companion program", o_.bridge.empty() ? "none (every probe fails at once)" : "the real one");
  report.note("snapshots pushed during the load", format("%zu (%.1f a second)", snapshots_in_load,
                                                         static_cast<double>(snapshots_in_load) / wall));
  const auto& target_cores = o_.with_children ? whole_cores : cores;
  const char* whose = o_.with_children ? "back end CPU with the programs it ran" : "back end CPU";
  const double cpu_median = bench::median(target_cores);
  report.add(format("%s, median of 1 s samples", whose), format("%.2f cores", cpu_median),
             format("< %.1f core%s", o_.cpu_target, o_.cpu_target == 1.0 ? "" : "s"),
             cpu_median / o_.cpu_target, 1.0);
  report.note(format("%s, mean of 1 s samples", whose),
              format("%.2f cores (max %.2f, %zu samples)", bench::mean(target_cores),
                     bench::percentile(target_cores, 1.0), target_cores.size()));
  if (o_.with_children)
    report.note("of which the back end itself, mean", format("%.2f cores", bench::mean(cores)));
  if (!child_cores.empty()) {
    report.note("the programs it ran (git, ...), mean",
                format("%.2f cores (%.1f ms a snapshot)", bench::mean(child_cores),
                       snapshots_in_load > 0
                           ? bench::mean(child_cores) * wall * 1000 / static_cast<double>(snapshots_in_load)
                           : 0.0));
  }
  if (!idle_at) {
    // Still busy when the wait ended: the true lag is longer than the wait.
    const double waited = ms_between(last_write, drain_end);
    report.add("last pushed snapshot behind the last write",
               format("> %.0f ms (still busy after %d s)", waited, o_.drain), "<= 1000 ms", waited / 1000.0,
               1.0);
  } else {
    report.add("last pushed snapshot behind the last write",
               lag_ms ? format("%.0f ms", *lag_ms) : "none pushed", "<= 1000 ms",
               lag_ms ? std::optional<double>(*lag_ms / 1000.0) : std::nullopt, 1.0);
  }
  report.note("first snapshot showing the last write",
              fresh_ms ? format("%.0f ms after it", *fresh_ms) : "none");
  // While it still pushes, the last snapshot so far proves nothing about the order.
  report.check("the last pushed snapshot shows the last write",
               !idle_at     ? "unknown: still pushing when the wait ended"
               : last_shows ? "yes"
                            : "no",
               "yes", blocked && idle_at && last_shows);
  const double idle_med = bench::median(idle_ms);
  report.note("qn_snapshot on the idle workspace",
              format("%.1f ms (median of %zu)", idle_med, idle_ms.size()));
  const double loaded_med = bench::median(loaded_ms);
  const double loaded_max = bench::percentile(loaded_ms, 1.0);
  report.add("qn_snapshot during the load, median",
             format("%s (max %s, %zu asked, %zu unanswered)",
                    std::isinf(loaded_med) ? "unanswered" : format("%.1f ms", loaded_med).c_str(),
                    std::isinf(loaded_max) ? "unanswered" : format("%.1f ms", loaded_max).c_str(),
                    loaded_ms.size(), unanswered),
             "<= 1.5x idle",
             loaded_ms.empty() || std::isinf(loaded_med) ? std::nullopt
                                                         : std::optional<double>(loaded_med / idle_med),
             1.5);
  report.add("resident memory, start / middle / end",
             format("%.1f / %.1f / %.1f MiB", rss_start, rss_middle, rss_end), "flat: <= 1.10x the start",
             rss_start > 0 ? std::optional<double>(std::max(rss_middle, rss_end) / rss_start) : std::nullopt,
             1.1);
  report.note("desk-driver after its input closed", bench::ending_text(status, "killed after 40 s"));
  report.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--driver") o.driver = v;
    if (a == "--project") o.project = v;
    if (a == "--state") o.state = v;
    if (a == "--seconds") o.seconds = std::max(1, std::atoi(v));
    if (a == "--rate") o.rate = std::max(1, std::atoi(v));
    if (a == "--ask-every") o.ask_every = std::max(1, std::atoi(v));
    if (a == "--samples") o.samples = std::max(0, std::atoi(v));
    if (a == "--drain") o.drain = std::max(1, std::atoi(v));
    if (a == "--cpu-target") o.cpu_target = std::atof(v);
    if (a == "--cpu-with-children") o.with_children = std::atoi(v) != 0;
    if (a == "--bridge") o.bridge = v;
    if (a == "--rewrites") o.rewrites = std::max(0, std::atoi(v));
  }
  if (o.driver.empty() || o.project.empty() || o.state.empty() || !quarnel_base::home_dir() ||
      o.cpu_target <= 0) {
    std::fprintf(
        stderr,
        "usage: watcher-bench --driver PATH --project P --state S [--seconds 60] [--rate 1000]\n"
        "  [--ask-every 5] [--samples 40] [--drain 120] [--cpu-target 1.0] [--cpu-with-children 0|1]\n"
        "  [--bridge PATH] [--rewrites 100]\n"
        "(HOME is the simulated home folder; see bench/watcher/run)\n");
    return 2;
  }
  Bench bench(o);
  return bench.run();
}

// soak-bench: the real back end through desk-driver for many minutes of a busy event log with
// the terminal in use. Every event line is numbered; each must come back as exactly one pushed
// qn://bus-event, through a rotation and a truncation of the log every minute. The back end's
// memory, descriptors and threads are read at the start, middle and end.
//
//   soak-bench --driver PATH --project P --state S [--minutes 10] [--rate 1000]
//
// HOME must be the simulated home folder the state root lies under; bench/soak/run generates
// the workspace with workspace-sim. Each minute, 20 s in, the log is renamed away and a new
// one started; 50 s in, once every line written has been pushed (at most 5 s of waiting: a
// line truncated away before the back end read it cannot come back), it is truncated to
// nothing. Meanwhile a shell opened with pty_open prints a numbered line every 10 ms. Every
// wait has a limit; the driver is killed when it does not end after its input closes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.hpp"
#include "common/proc.hpp"
#include "common/report.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "workspace-sim/sim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::format;

constexpr long long TERMINAL_CHANNEL = 1;
constexpr auto ROTATE_AT = 20s;
constexpr auto TRUNCATE_AT = 50s;
constexpr auto CATCH_UP_LIMIT = 5s;

// What the driver printed that the figures need.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> pushes;  // by line number, how many times it was pushed
  long long out_of_range = 0;
  std::size_t snapshots = 0;
  std::size_t terminal_bytes = 0;
  std::string terminal_tail;  // the last bytes the terminal sent, for the closing marker
  std::vector<long long> answered;
  bool closed = false;
};

void read_output(bench::Child& driver, Seen& seen, const std::atomic<bool>& stop) {
  const std::string channel_prefix = format(R"({"channel":%lld,"message":)", TERMINAL_CHANNEL);
  while (!stop.load()) {
    auto line = driver.read_line(200ms);
    if (!line) {
      if (driver.output_closed()) break;
      continue;
    }
    std::lock_guard lock(seen.mu);
    if (line->rfind(R"({"event":"qn://bus-event")", 0) == 0) {
      const auto seq = bench::number_after(*line, "seq");
      if (seq && *seq >= 0 && *seq < static_cast<long long>(seen.pushes.size()))
        ++seen.pushes[static_cast<std::size_t>(*seq)];
      else
        ++seen.out_of_range;
    } else if (line->rfind(R"({"event":"qn://snapshot")", 0) == 0) {
      ++seen.snapshots;
    } else if (line->rfind(channel_prefix, 0) == 0) {
      // The message is an array of byte values.
      if (auto doc = quarnel_base::parse_json(*line); doc && (*doc)["message"].is_array()) {
        for (const auto& b : (*doc)["message"]) {
          seen.terminal_tail.push_back(static_cast<char>(b.get<int>()));
          ++seen.terminal_bytes;
        }
        if (seen.terminal_tail.size() > 4096) seen.terminal_tail.erase(0, seen.terminal_tail.size() - 4096);
      }
    } else if (line->rfind(R"({"id":)", 0) == 0) {
      if (auto id = bench::number_after(*line, "id")) seen.answered.push_back(*id);
    }
    seen.cv.notify_all();
  }
  std::lock_guard lock(seen.mu);
  seen.closed = true;
  seen.cv.notify_all();
}

// Appends numbered event lines, shaped like the agents' own, to the log at `path`, and
// rotates or truncates it.
class Writer {
 public:
  explicit Writer(fs::path log) : log_(std::move(log)) { reopen(); }
  bool ok() const { return static_cast<bool>(fd_); }
  long long next_seq() const { return seq_; }
  long long short_writes() const { return short_writes_; }
  void write_line() {
    const std::uint64_t ms = quarnel_base::now_unix_ms();
    const std::string line = format(
        "{\"seq\":%lld,\"at\":\"%s\",\"kind\":\"task_progress\",\"task_id\":\"T-%lld\",\"agent_role\":\"A2_"
        "COO\","
        "\"summary\":\"soak line %lld\"}\n",
        seq_,
        workspace_sim::rfc3339(static_cast<std::int64_t>(ms / 1000), static_cast<int>(ms % 1000)).c_str(),
        1 + seq_ % 900, seq_);
    ++seq_;
    if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) ++short_writes_;
  }
  // The log renamed away and a new, empty one in its place, as a log rotator does.
  bool rotate() {
    std::error_code ec;
    fs::rename(log_, log_.string() + ".1", ec);
    reopen();
    return !ec && ok();
  }
  bool truncate() { return ::ftruncate(fd_.get(), 0) == 0; }

 private:
  void reopen() { fd_.reset(::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)); }

  fs::path log_;
  quarnel_base::UniqueFd fd_;
  long long seq_ = 0;
  long long short_writes_ = 0;
};

struct Options {
  fs::path driver, project, state;
  int minutes = 10, rate = 1000;
};

class Soak {
 public:
  explicit Soak(const Options& o, fs::path home)
      : o_(o),
        driver_({o.driver.string()},
                {{"QUARNEL_PROJECT_DIR", o.project.string()},
                 {"QUARNEL_STATE_ROOT_OVERRIDE", o.state.string()},
                 {"QUARNEL_BRIDGE_BIN", (o.project / "no-bridge").string()},
                 {"DESK_DRIVER_LINGER_MS", "0"},
                 {"MOONSHOT_API_KEY", std::nullopt},
                 {"QUARNEL_DESK_AUTOMATION", std::nullopt},
                 {"SHELL", "/bin/bash"},
                 {"HISTFILE", "/dev/null"},
                 {"HOME", home.string()}},
                o.state.parent_path() / "soak-bench-driver.err"),
        reader_([this] { read_output(driver_, seen_, stop_); }) {
    std::lock_guard lock(seen_.mu);  // the reader is already running
    seen_.pushes.assign(static_cast<std::size_t>(o.rate) * 60 * static_cast<std::size_t>(o.minutes), 0);
  }
  ~Soak() {
    stop_ = true;
    driver_.close_input();
    reader_.join();
  }
  int run();

 private:
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(seen_.mu);
    return seen_.cv.wait_for(lock, limit, [&] { return pred() || seen_.closed; }) && pred();
  }
  // Sends a command and waits for its answer; false when none came within the limit.
  bool call(const std::string& cmd, const std::string& args) {
    const long long id = next_id_++;
    driver_.send(format(R"({"id":%lld,"cmd":"%s","args":%s})", id, cmd.c_str(), args.c_str()));
    return wait_for([&] { return std::count(seen_.answered.begin(), seen_.answered.end(), id) > 0; }, 20s);
  }
  bool type(const std::string& text) {
    std::string bytes = "[";
    for (unsigned char c : text) bytes += (bytes.size() > 1 ? "," : "") + std::to_string(c);
    return call("pty_write", R"({"data":)" + bytes + "]}");
  }
  // Every line written up to `n` pushed at least once.
  bool pushed_up_to(long long n) {
    for (long long i = checked_; i < n; ++i) {
      if (seen_.pushes[static_cast<std::size_t>(i)] == 0) return false;
      checked_ = i + 1;
    }
    return true;
  }

  Options o_;
  bench::Child driver_;
  Seen seen_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  long long next_id_ = 1;
  long long checked_ = 0;
};

int Soak::run() {
  if (!driver_.started()) {
    std::fprintf(stderr, "soak-bench: cannot start %s\n", o_.driver.c_str());
    return 1;
  }
  Writer writer(o_.state / "bus" / "events.jsonl");
  if (!writer.ok()) {
    std::fprintf(stderr, "soak-bench: cannot write the event log\n");
    return 1;
  }
  driver_.send(R"({"setup":true})");
  if (!wait_for([&] { return seen_.snapshots > 0; }, 300s)) {
    std::fprintf(stderr, "soak-bench: no first snapshot within 300 s\n");
    return 1;
  }
  if (!call("pty_open", format(R"({"channel":{"__channel":%lld},"rows":24,"cols":80})", TERMINAL_CHANNEL)) ||
      !type("i=0; while :; do echo \"soak tick $((i++))\"; sleep 0.01; done\n")) {
    std::fprintf(stderr, "soak-bench: the terminal did not open\n");
    return 1;
  }

  const pid_t pid = driver_.pid();
  const auto start = bench::read_proc(pid);
  std::optional<bench::ProcFigures> middle;
  const long long total = static_cast<long long>(o_.rate) * 60 * o_.minutes;
  const long long per_minute = static_cast<long long>(o_.rate) * 60;
  int rotations = 0, truncations = 0;
  std::chrono::milliseconds waited_to_truncate{0};
  const auto t0 = Clock::now();
  // The schedule starts again after each wait before a truncation, so the wait is not made
  // up for by a burst.
  auto base = t0;
  long long base_i = 0;
  for (long long i = 0; i < total; ++i) {
    std::this_thread::sleep_until(base + std::chrono::microseconds((i - base_i) * 1'000'000 / o_.rate));
    const long long in_minute = i % per_minute;
    if (in_minute == ROTATE_AT.count() * o_.rate) rotations += writer.rotate() ? 1 : 0;
    if (in_minute == TRUNCATE_AT.count() * o_.rate) {
      const auto from = Clock::now();
      wait_for([&] { return pushed_up_to(i); }, CATCH_UP_LIMIT);
      base = Clock::now();
      base_i = i;
      waited_to_truncate =
          std::max(waited_to_truncate, std::chrono::duration_cast<std::chrono::milliseconds>(base - from));
      truncations += writer.truncate() ? 1 : 0;
    }
    writer.write_line();
    if (i == total / 2) middle = bench::read_proc(pid);
  }
  const auto last_write = Clock::now();
  wait_for([&] { return pushed_up_to(total); }, 30s);
  const auto end = bench::read_proc(pid);

  // The terminal still answers: the printing loop stopped with Ctrl-C, then a marker echoed.
  const bool typed = type("\x03") && type("echo soak-$((6*7))-done\n");
  const bool answered =
      typed && wait_for([&] { return seen_.terminal_tail.find("soak-42-done") != std::string::npos; }, 10s);
  call("pty_close", "{}");
  driver_.close_input();
  const auto status = driver_.wait(40s);

  long long lost = 0, repeated = 0;
  std::size_t terminal_bytes = 0;
  {
    std::lock_guard lock(seen_.mu);
    for (long long i = 0; i < total; ++i) {
      const int n = seen_.pushes[static_cast<std::size_t>(i)];
      if (n == 0) ++lost;
      if (n > 1) repeated += n - 1;
    }
    terminal_bytes = seen_.terminal_bytes;
  }
  const double wall = std::chrono::duration<double>(last_write - t0).count();
  bench::Report report(
      format("soak, %d event lines a second for %d min with a rotation and a truncation "
             "every minute, the terminal printing (desk-driver)",
             o_.rate, o_.minutes));
  report.note("event lines written",
              format("%lld in %.0f s (%lld short writes)", total, wall, writer.short_writes()));
  report.note("rotations / truncations", format("%d / %d", rotations, truncations));
  report.note("longest wait for the back end before a truncation",
              format("%lld ms", (long long)waited_to_truncate.count()));
  report.check("lines lost", format("%lld", lost), "0", lost == 0);
  report.check("lines repeated",
               format("%lld (%lld pushes of no line written)", repeated, seen_.out_of_range), "0",
               repeated == 0 && seen_.out_of_range == 0);
  report.note("terminal output taken", format("%.1f KiB", static_cast<double>(terminal_bytes) / 1024));
  report.check("the terminal answers after the soak", answered ? "yes" : "no", "yes", answered);
  const auto mid = middle.value_or(end);
  report.note("resident memory, start / middle / end",
              format("%.1f / %.1f / %.1f MiB", start.rss_mib, mid.rss_mib, end.rss_mib));
  // The start is taken right after the terminal opened; the middle is past the warm-up, so
  // memory that keeps growing shows between the middle and the end.
  report.add("resident memory, end over middle", format("%.2fx", end.rss_mib / mid.rss_mib), "flat: <= 1.10x",
             mid.rss_mib > 0 ? std::optional<double>(end.rss_mib / mid.rss_mib) : std::nullopt, 1.1);
  // Descriptors and threads come and go with each snapshot's child programs and pool work;
  // a leak of one per rotation, snapshot or line shows as far more than this margin.
  constexpr int MARGIN = 16;
  report.add("descriptors, start / middle / end", format("%d / %d / %d", start.fds, mid.fds, end.fds),
             format("end <= start + %d", MARGIN), static_cast<double>(end.fds) / (start.fds + MARGIN), 1.0);
  report.add("threads, start / middle / end", format("%d / %d / %d", start.threads, mid.threads, end.threads),
             format("end <= start + %d", MARGIN), static_cast<double>(end.threads) / (start.threads + MARGIN),
             1.0);
  report.note("desk-driver after its input closed", bench::ending_text(status, "killed after 40 s"));
  report.print();
  return report.missed() == 0 ? 0 : 1;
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
    if (a == "--minutes") o.minutes = std::max(1, std::atoi(v));
    if (a == "--rate") o.rate = std::max(1, std::atoi(v));
  }
  const auto home = quarnel_base::home_dir();
  if (o.driver.empty() || o.project.empty() || o.state.empty() || !home) {
    std::fprintf(stderr,
                 "usage: soak-bench --driver PATH --project P --state S [--minutes 10] [--rate 1000]\n"
                 "(HOME is the simulated home folder; see bench/soak/run)\n");
    return 2;
  }
  Soak soak(o, *home);
  return soak.run();
}

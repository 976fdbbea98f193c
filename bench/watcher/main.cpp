// The watcher under load, in process: the latency from an append to its "qn://bus-event"
// leaving the back end (the watcher's emit), and a steady writer of many lines a second with
// the watcher's and the notifier's CPU time and the resident memory over the run.
//
//   watcher-bench [--samples N] [--rate LINES_PER_SEC] [--seconds S]
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk/src/watcher/watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarnel_core::Json;

namespace {

// CPU seconds of the threads of this process whose name is `comm`.
double thread_cpu_seconds(const std::string& comm) {
  double total = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream c(e.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (name != comm) continue;
    std::ifstream s(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name; utime and stime are fields 14 and 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() > 12) total += static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / ticks;
  }
  return total;
}

long rss_kib() {
  std::ifstream s("/proc/self/status");
  for (std::string line; std::getline(s, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, Clock::time_point>> seen;  // seq, emit time
  std::atomic<std::size_t> snapshots{0};
};

}  // namespace

int main(int argc, char** argv) {
  int samples = 100;
  int rate = 1000;
  int seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--samples") samples = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }

  std::string tmpl = (fs::temp_directory_path() / "watcher-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = fs::canonical(tmpl);
  fs::create_directories(root / "bus/tasks");
  fs::create_directories(root / "lifecycle");
  fs::create_directories(root / "logs");
  const fs::path log = root / "bus/events.jsonl";
  std::ofstream(log) << "{\"kind\":\"present\",\"seq\":-1}\n";

  Recorder rec;
  // Filled in up front (pages touched), so the resident size measures the watcher and not
  // this record; cleared again keeps the capacity.
  rec.seen.resize(static_cast<std::size_t>(samples) + static_cast<std::size_t>(rate) * seconds + 1024);
  rec.seen.clear();
  quarnel_desk::watcher::WatcherIo io;
  io.emit = [&rec](std::string_view event, const Json& payload) {
    if (event != "qn://bus-event") return;
    const auto now = Clock::now();
    std::lock_guard lock(rec.mu);
    rec.seen.emplace_back(payload.value("seq", std::int64_t{-2}), now);
  };
  io.spawn_snapshot = [&rec] { ++rec.snapshots; };
  io.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  quarnel_desk::watcher::LoopControl control;
  std::thread watcher([&] {
    pthread_setname_np(pthread_self(), "quarnel-desk-fi");
    quarnel_desk::watcher::run_watcher_at(root, io, &control);
  });
  while (rec.snapshots.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);

  std::FILE* out = std::fopen(log.c_str(), "ab");
  std::setvbuf(out, nullptr, _IONBF, 0);
  std::int64_t seq = 0;
  auto write_line = [&] {
    char line[128];
    const int n =
        std::snprintf(line, sizeof line, "{\"kind\":\"bench\",\"seq\":%lld,\"pad\":\"xxxxxxxxxxxxxxxx\"}\n",
                      static_cast<long long>(seq++));
    std::fwrite(line, 1, static_cast<std::size_t>(n), out);
  };

  // Latency: single appends at random moments, each well after the previous flush, so each
  // opens a window of its own.
  std::mt19937 rng(7);
  std::vector<Clock::time_point> written;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
    written.push_back(Clock::now());
    write_line();
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> latency_ms;
  {
    std::lock_guard lock(rec.mu);
    for (const auto& [s, at] : rec.seen) {
      if (s >= 0 && s < samples)
        latency_ms.push_back(std::chrono::duration<double, std::milli>(at - written[s]).count());
    }
  }
  std::printf(
      "latency: %zu of %d appends pushed; p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= 130 ms)\n",
      latency_ms.size(), samples, percentile(latency_ms, 50), percentile(latency_ms, 99),
      percentile(latency_ms, 100));

  // Load: `rate` lines a second for `seconds` seconds.
  const std::int64_t first_load_seq = seq;
  const double cpu0 = thread_cpu_seconds("quarnel-desk-fi");
  const double ncpu0 = thread_cpu_seconds("quarnel-notify");
  const long rss0 = rss_kib();
  long rss_max = rss0;
  const auto t0 = Clock::now();
  const std::int64_t total = static_cast<std::int64_t>(rate) * seconds;
  for (std::int64_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1'000'000 / rate));
    write_line();
    if (i % rate == 0) rss_max = std::max(rss_max, rss_kib());
  }
  std::fclose(out);
  const auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  const double cpu = thread_cpu_seconds("quarnel-desk-fi") - cpu0;
  const double ncpu = thread_cpu_seconds("quarnel-notify") - ncpu0;
  const long rss1 = rss_kib();

  std::size_t pushed = 0, dup_or_order = 0;
  std::int64_t expect = first_load_seq;
  {
    std::lock_guard lock(rec.mu);
    for (const auto& [s, at] : rec.seen) {
      if (s < first_load_seq) continue;
      ++pushed;
      if (s != expect) ++dup_or_order;
      expect = s + 1;
    }
  }
  std::printf("load: %lld lines in %.1f s; %zu pushed, %zu out of order or repeated, %lld missing\n",
              static_cast<long long>(total), wall, pushed, dup_or_order,
              static_cast<long long>(total - static_cast<std::int64_t>(pushed)));
  std::printf("cpu: watcher thread %.2f%% of a core, notifier thread %.2f%% (target watcher < 5%%)\n",
              100.0 * cpu / wall, 100.0 * ncpu / wall);
  std::printf("memory: rss %ld KiB before, %ld KiB max during, %ld KiB after\n", rss0, rss_max, rss1);
  std::printf("snapshots spawned: %zu\n", rec.snapshots.load());

  control.request_stop();
  watcher.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  const bool ok = pushed == static_cast<std::size_t>(total) && dup_or_order == 0;
  return ok ? 0 : 1;
}

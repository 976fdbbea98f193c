// snapshot-bench: what a snapshot costs, against the least the operating system must do to
// hand it the same bytes (snapshot-read-floor).
//
//   snapshot-bench --project P --state S [--demo-project P --demo-state S] [--rounds N]
//
// HOME must be the simulated home folder the state roots lie under; bench/snapshot/run sets
// everything up. Every snapshot is built with a new empty cache, as every watcher push is.
//
// The floor's file list is not written down here but watched: one snapshot runs under inotify
// and every file and folder it opens under the workspace becomes the floor's list, so the
// floor follows the sources as they change. Each measured snapshot is the first in a process
// of its own (no state left from an earlier one); warm rounds run on a warm page cache, cold
// rounds drop it first (root only). The floor and the snapshot processes lock their pages in
// memory before the drop, so a cold round pays for the workspace's files, not for code.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.hpp"
#include "common/records.hpp"
#include "common/report.hpp"
#include "common/stats.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-core/aggregator.hpp"
#include "quarnel-core/cache.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;
using bench::format;
using bench::ms_since;
using quarnel_base::Json;
using quarnel_core::CoreConfig;
using quarnel_core::cache::Cache;

std::shared_ptr<const CoreConfig> config_for(const fs::path& project) {
  // No bridge and no Moonshot key: probes, once there are any, answer their error objects
  // without a network.
  return std::make_shared<const CoreConfig>(
      CoreConfig{project, project / "no-bridge", project / ".quarnel" / "desk" / "non-secret-kimi-key.json"});
}

Json snapshot(const fs::path& project) {
  return quarnel_core::aggregator::load_extended(config_for(project), std::make_shared<Cache>());
}

// Bytes this process has read through read(2) and its kin so far.
unsigned long long read_bytes() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    unsigned long long v = 0;
    io >> v;
    if (key == "rchar:") return v;
  }
  return 0;
}

// ---- The measured processes ----

// Locks the pages, says "ready", waits for the word to go.
bool get_ready() {
  (void)::mlockall(MCL_CURRENT);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string go;
  return static_cast<bool>(std::getline(std::cin, go));
}

// "first": one snapshot; "changed": one snapshot, one record blocked, the snapshot again,
// measured. Prints "MILLISECONDS BYTES SEEN" (SEEN: the change shows in the measured one).
int child_main(const std::string& role, const fs::path& project, const fs::path& record) {
  if (!get_ready()) return 1;
  std::int64_t expect_blocked = -1;
  if (role == "changed") {
    const Json before = snapshot(project);
    if (!bench::block_record(record)) {
      std::fprintf(stderr, "snapshot-bench: cannot rewrite %s\n", record.c_str());
      return 1;
    }
    expect_blocked = bench::blocked_total(before) + 1;
  }
  // Reading the counter is itself a read; what one costs is taken off the snapshot's count.
  const unsigned long long probe = read_bytes();
  const unsigned long long bytes0 = read_bytes();
  const auto t0 = Clock::now();
  const Json doc = snapshot(project);
  const double ms = ms_since(t0);
  const unsigned long long bytes = read_bytes() - bytes0 - (bytes0 - probe);
  if (doc.contains("error")) {
    std::fprintf(stderr, "snapshot-bench: the workspace gives no snapshot: %s\n", doc.dump().c_str());
    return 1;
  }
  const bool seen = expect_blocked < 0 || bench::blocked_total(doc) == expect_blocked;
  std::printf("%.3f %llu %d\n", ms, bytes, seen ? 1 : 0);
  return 0;
}

// ---- What the snapshot opens ----

struct Opened {
  std::vector<std::pair<char, fs::path>> entries;  // 'd' folder, 'f' file, in the order first opened
  bool overflow = false;
  unsigned long long file_bytes = 0;
};

Opened watch_opens(const std::vector<fs::path>& trees, const std::function<void()>& work) {
  Opened out;
  const quarnel_base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return out;
  std::vector<fs::path> dirs;
  for (const auto& tree : trees) {
    dirs.push_back(tree);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec) && !it->is_symlink(dec)) dirs.push_back(it->path());
    }
  }
  std::map<int, fs::path> folders;
  for (const auto& d : dirs) {
    const int wd = ::inotify_add_watch(fd.get(), d.c_str(), IN_OPEN | IN_ONLYDIR);
    if (wd >= 0) folders[wd] = d;
  }
  std::set<fs::path> seen;
  std::atomic<bool> done{false};
  // Drained while the work runs: ten thousand records overflow the kernel's queue otherwise.
  std::thread drain([&] {
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) {
        if (done.load()) break;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) out.overflow = true;
        auto it = folders.find(ev->wd);
        if (it == folders.end()) continue;
        fs::path p = ev->len > 0 ? it->second / ev->name : it->second;
        if (seen.insert(p).second) out.entries.emplace_back((ev->mask & IN_ISDIR) ? 'd' : 'f', std::move(p));
      }
    }
  });
  work();
  // The events of the work's opens are queued by the time it returns; one more empty read
  // after this ends the drain.
  done = true;
  drain.join();
  for (const auto& [kind, p] : out.entries) {
    std::error_code ec;
    if (kind == 'f') out.file_bytes += fs::file_size(p, ec);
  }
  return out;
}

// ---- Rounds ----

struct Sample {
  double ms = 0;
  unsigned long long bytes = 0;
  bool seen = true;
};

bool drop_page_cache() {
  ::sync();
  const quarnel_base::UniqueFd fd(::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), "3\n", 2) == 2;
}

// One measured process: started, made ready, the page cache dropped when cold, told to go.
std::optional<Sample> run_one(const std::vector<std::string>& argv, bool cold) {
  bench::Child c(argv);
  if (!c.started()) return std::nullopt;
  auto ready = c.read_line(60s);
  if (ready != "ready") {
    std::fprintf(stderr, "snapshot-bench: %s did not get ready\n", argv[0].c_str());
    return std::nullopt;
  }
  if (cold) drop_page_cache();
  c.send("go");
  auto line = c.read_line(300s);
  c.wait(10s);
  if (!line) {
    std::fprintf(stderr, "snapshot-bench: %s gave no result\n", argv[0].c_str());
    return std::nullopt;
  }
  Sample s;
  int seen = 1;
  if (std::sscanf(line->c_str(), "%lf %llu %d", &s.ms, &s.bytes, &seen) < 2) return std::nullopt;
  s.seen = seen == 1;
  return s;
}

struct Series {
  std::vector<double> ms;
  unsigned long long bytes = 0;
  bool all_seen = true;
  bool failed = false;
  void add(const std::optional<Sample>& s) {
    if (!s) {
      failed = true;
      return;
    }
    ms.push_back(s->ms);
    bytes = s->bytes;
    all_seen = all_seen && s->seen;
  }
  std::optional<double> med() const {
    return ms.empty() ? std::nullopt : std::optional<double>(bench::median(ms));
  }
};

std::optional<double> over(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

std::string ms_text(std::optional<double> ms) { return ms ? format("%.1f ms", *ms) : "not measured"; }

bool on_tmpfs(const fs::path& p) {
  struct statfs s {};
  return ::statfs(p.c_str(), &s) == 0 && s.f_type == 0x01021994;  // TMPFS_MAGIC
}

int parent_main(const fs::path& project, const fs::path& state, const fs::path& demo_project,
                const fs::path& demo_state, int rounds) {
  const fs::path home = quarnel_base::home_dir().value_or(fs::path());
  const fs::path self = bench::self_exe();
  const fs::path floor_bin = self.parent_path() / "snapshot-read-floor";
  setenv("QUARNEL_STATE_ROOT_OVERRIDE", state.c_str(), 1);

  // What one snapshot opens, watched.
  Json first;
  const Opened opened = watch_opens({home, project}, [&] { first = snapshot(project); });
  if (first.contains("error")) {
    std::fprintf(stderr, "snapshot-bench: the workspace gives no snapshot: %s\n", first.dump().c_str());
    return 1;
  }
  if (opened.overflow) {
    std::fprintf(stderr, "snapshot-bench: inotify's queue overflowed; the floor's list would be short\n");
    return 1;
  }
  const fs::path list = fs::path(state).parent_path() / "snapshot-bench-floor.list";

  {
    std::ofstream out(list, std::ios::trunc);
    for (const auto& [kind, p] : opened.entries) out << kind << ' ' << p.string() << '\n';
  }
  std::size_t n_files = 0, n_folders = 0;
  for (const auto& e : opened.entries) (e.first == 'f' ? n_files : n_folders)++;
  const auto total_known = first["extended"]["tasks"].value("total_known", std::int64_t{0});

  const std::vector<std::string> floor_argv{floor_bin.string(), list.string()};
  const std::vector<std::string> first_argv{self.string(), "--child", "first", "--project", project.string()};

  Series floor_warm, first_warm, changed, floor_cold, first_cold;
  // Alternated round by round, so a drift of the machine hits both sides alike.
  for (int r = 0; r < rounds; ++r) {
    floor_warm.add(run_one(floor_argv, false));
    first_warm.add(run_one(first_argv, false));
  }
  for (const auto& record :
       bench::unblocked_records(state / "bus" / "tasks", static_cast<std::size_t>(rounds))) {
    changed.add(run_one(
        {self.string(), "--child", "changed", "--project", project.string(), "--record", record.string()},
        false));
  }
  std::string cold_skipped;
  if (on_tmpfs(state)) {
    cold_skipped =
        "the workspace lies on tmpfs, which has no page cache to drop (set TMPDIR to a disk folder)";
  } else if (!drop_page_cache()) {
    cold_skipped = "/proc/sys/vm/drop_caches is not writable (run as root)";
  } else {
    for (int r = 0; r < rounds; ++r) {
      floor_cold.add(run_one(floor_argv, true));
      first_cold.add(run_one(first_argv, true));
    }
  }

  bench::Report report(format("snapshot, %lld task records, median of %d round(s)",
                              static_cast<long long>(total_known), rounds));
  report.note("the snapshot opens (watched)",
              format("%zu files (%.1f MB), lists %zu folder(s)", n_files,
                     static_cast<double>(opened.file_bytes) / 1e6, n_folders));
  report.note("bytes read: first snapshot / floor",
              format("%llu / %llu", first_warm.bytes, floor_warm.bytes));
  report.note("read floor, warm", ms_text(floor_warm.med()));
  report.add("first snapshot in a process, warm", ms_text(first_warm.med()), "<= 1.20x the warm floor",
             over(first_warm.med(), floor_warm.med()), 1.2);
  if (cold_skipped.empty()) {
    report.note("read floor, cold", ms_text(floor_cold.med()));
    report.add("first snapshot in a process, cold", ms_text(first_cold.med()), "<= 1.20x the cold floor",
               over(first_cold.med(), floor_cold.med()), 1.2);
  } else {
    report.note("cold rounds", "skipped: " + cold_skipped);
  }
  report.add("snapshot after one record changed, warm", ms_text(changed.med()), "<= 0.25x the warm floor",
             over(changed.med(), floor_warm.med()), 0.25);
  report.check("the changed record shows in that snapshot", changed.all_seen ? "yes" : "no", "yes",
               changed.all_seen && !changed.ms.empty());

  // A snapshot from the shared cache, as qn_snapshot answers while the window is open.
  if (!demo_project.empty()) {
    setenv("QUARNEL_STATE_ROOT_OVERRIDE", demo_state.c_str(), 1);
    auto cfg = config_for(demo_project);
    auto shared = std::make_shared<Cache>();
    quarnel_core::aggregator::load_extended(cfg, shared);
    std::vector<double> warm_ms;
    // Within the shortest time-to-live (3 s), so every cached source is served from the cache.
    const auto until = Clock::now() + 2500ms;
    while (Clock::now() < until && warm_ms.size() < 2000) {
      const auto t0 = Clock::now();
      quarnel_core::aggregator::load_extended(cfg, shared);
      warm_ms.push_back(ms_since(t0));
    }
    const double med = bench::median(warm_ms);
    report.add(
        "snapshot from the shared cache, demo workspace",
        format("%.3f ms (p95 %.3f ms, %zu snapshots)", med, bench::percentile(warm_ms, 0.95), warm_ms.size()),
        "<= 2 ms", med / 2.0, 1.0);
  }
  report.print();
  const bool failed =
      floor_warm.failed || first_warm.failed || changed.failed || floor_cold.failed || first_cold.failed;
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path project, state, demo_project, demo_state, record;
  std::string child;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--project") project = argv[i + 1];
    if (a == "--state") state = argv[i + 1];
    if (a == "--demo-project") demo_project = argv[i + 1];
    if (a == "--demo-state") demo_state = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--child") child = argv[i + 1];
    if (a == "--record") record = argv[i + 1];
  }
  unsetenv("MOONSHOT_API_KEY");
  if (!child.empty()) return child_main(child, project, record);
  if (project.empty() || state.empty() || !quarnel_base::home_dir() ||
      demo_project.empty() != demo_state.empty()) {
    std::fprintf(
        stderr,
        "usage: snapshot-bench --project P --state S [--demo-project P --demo-state S] [--rounds N]\n"
        "(HOME is the simulated home folder; see bench/snapshot/run)\n");
    return 2;
  }
  return parent_main(project, state, demo_project, demo_state, rounds);
}

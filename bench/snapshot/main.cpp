// snapshot-bench: what a snapshot costs on a generated workspace.
//
// Cold: load_extended with a new empty cache (as every watcher push does) on a large
// workspace, as a ratio to reading the same files with cat in the same run. Warm: a snapshot
// from the shared cache on the demo workspace (as qn_snapshot answers while the window is
// open). HOME must be the simulated home folder; bench/snapshot/run sets everything up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarnel-core/aggregator.hpp"
#include "quarnel-core/cache.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/util/text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quarnel_core::aggregator::CoreConfig;
using quarnel_core::cache::Cache;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string session_id(const fs::path& signals, const std::string& role) {
  for (const char* suffix : {".continue_session_id", ".session_id"}) {
    auto text = quarnel_core::util::read_text_file(signals / (role + suffix));
    if (!text) continue;
    std::string id(quarnel_core::util::trim(*text));
    bool ok = !id.empty();
    for (char c : id) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
    if (ok) return id;
  }
  return "";
}

// Every file a snapshot reads in full: task records, the event log, the status line, the
// codex logs, the session-id signals, the transcripts, STATE.md and the backend policy.
std::vector<std::string> snapshot_files(const fs::path& project, const fs::path& state,
                                        const fs::path& home) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(state / "bus" / "tasks"))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path().string());
  for (const auto& e : fs::directory_iterator(state / "signals"))
    if (e.is_regular_file()) files.push_back(e.path().string());
  for (const auto& e : fs::directory_iterator(state / "logs")) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 10 && name.ends_with("-codex.log")) files.push_back(e.path().string());
  }
  files.push_back((state / "bus" / "events.jsonl").string());
  files.push_back((state / "lifecycle" / ".statusline-cache").string());
  files.push_back((project / ".quarnel" / "STATE.md").string());
  files.push_back((project / ".quarnel" / "backend-policy.json").string());
  const fs::path tdir = home / ".claude" / "projects" / quarnel_core::roster::project_slug(project);
  for (const auto& role : quarnel_core::roster::ROSTER) {
    std::string id = session_id(state / "signals", std::string(role.id));
    if (!id.empty() && fs::exists(tdir / (id + ".jsonl"))) files.push_back((tdir / (id + ".jsonl")).string());
  }
  return files;
}

// cat over the files, in batches that keep the argument list short, its output read here.
std::size_t cat_files(const std::vector<std::string>& files) {
  std::size_t bytes = 0;
  for (std::size_t start = 0; start < files.size(); start += 2000) {
    std::vector<std::string> args{"cat"};
    args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(start),
                files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), start + 2000)));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return bytes;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      return bytes;
    }
    static char buf[1 << 16];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
    ::close(p[0]);
    int status;
    ::waitpid(pid, &status, 0);
  }
  return bytes;
}

std::shared_ptr<const CoreConfig> config_for(const fs::path& project, const fs::path& bridge) {
  return std::make_shared<const CoreConfig>(
      CoreConfig{project, bridge, project / ".quarnel" / "desk" / "non-secret-kimi-key.json"});
}

}  // namespace

int main(int argc, char** argv) {
  fs::path cold_project, cold_state, warm_project, warm_state;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cold-project") cold_project = argv[i + 1];
    if (a == "--cold-state") cold_state = argv[i + 1];
    if (a == "--warm-project") warm_project = argv[i + 1];
    if (a == "--warm-state") warm_state = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* home = std::getenv("HOME");
  if (cold_project.empty() || cold_state.empty() || warm_project.empty() || warm_state.empty() || !home) {
    std::fprintf(stderr,
                 "usage: snapshot-bench --cold-project P --cold-state S --warm-project P --warm-state S "
                 "[--rounds N]\n(HOME is the simulated home folder; see bench/snapshot/run)\n");
    return 2;
  }
  // No bridge and no Moonshot key: the probes answer their error objects without a network.
  const fs::path no_bridge = fs::temp_directory_path() / "snapshot-bench-no-bridge";
  unsetenv("MOONSHOT_API_KEY");

  // Cold.
  setenv("QUARNEL_STATE_ROOT_OVERRIDE", cold_state.c_str(), 1);
  auto cold_cfg = config_for(cold_project, no_bridge);
  const auto files = snapshot_files(cold_project, cold_state, home);
  auto probes = std::make_shared<Cache>();
  auto first = quarnel_core::aggregator::load_extended(cold_cfg, probes);  // also warms the page cache
  if (first.contains("error")) {
    std::fprintf(stderr, "the cold workspace gives no snapshot: %s\n", first.dump().c_str());
    return 1;
  }
  std::size_t bytes = cat_files(files);
  std::vector<double> load_ms, files_ms, cat_ms;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    quarnel_core::aggregator::load_extended(cold_cfg, std::make_shared<Cache>());
    load_ms.push_back(ms_since(t0));
    // The same with the four probes already answered: what the files alone cost.
    auto c = std::make_shared<Cache>();
    for (const char* key : {"quota", "codex_live", "kimi_bal", "governance"})
      if (auto v = probes->get(key, std::chrono::hours(1))) c->put(key, *v);
    t0 = Clock::now();
    quarnel_core::aggregator::load_extended(cold_cfg, c);
    files_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    cat_files(files);
    cat_ms.push_back(ms_since(t0));
  }
  const double load = median(load_ms), only_files = median(files_ms), cat = median(cat_ms);
  std::printf(
      "cold snapshot, new empty cache, %zu tasks: load_extended %.1f ms; cat of the same %zu files "
      "(%.1f MB) %.1f ms; ratio %.2fx (target <= 1.5x)\n",
      static_cast<std::size_t>(first["extended"]["tasks"].value("total_known", 0)), load, files.size(),
      static_cast<double>(bytes) / 1e6, cat, cat > 0 ? load / cat : 0.0);
  std::printf("  the same without the probes (their answers cached): %.1f ms, ratio %.2fx\n", only_files,
              cat > 0 ? only_files / cat : 0.0);

  // Warm.
  setenv("QUARNEL_STATE_ROOT_OVERRIDE", warm_state.c_str(), 1);
  auto warm_cfg = config_for(warm_project, no_bridge);
  auto shared = std::make_shared<Cache>();
  auto doc = quarnel_core::aggregator::load_extended(warm_cfg, shared);
  if (doc.contains("error")) {
    std::fprintf(stderr, "the demo workspace gives no snapshot: %s\n", doc.dump().c_str());
    return 1;
  }
  std::vector<double> warm_ms;
  // Within the shortest time-to-live (3 s), so every cached source is served from the cache.
  const auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until && warm_ms.size() < 2000) {
    auto t0 = Clock::now();
    quarnel_core::aggregator::load_extended(warm_cfg, shared);
    warm_ms.push_back(ms_since(t0));
  }
  std::printf(
      "warm snapshot, shared cache, demo workspace: median %.3f ms, p95 %.3f ms over %zu snapshots "
      "(target <= 2 ms)\n",
      median(warm_ms), percentile(warm_ms, 0.95), warm_ms.size());
  return 0;
}

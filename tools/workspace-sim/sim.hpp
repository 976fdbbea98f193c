#pragma once
// A generated team workspace: the project directory, its workspace state directory and the
// agents' session transcripts, written in the formats the agents' own programs use, so the
// dashboard can be demonstrated and measured without a running team.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace workspace_sim {

struct Options {
  std::filesystem::path project;
  std::filesystem::path state;  // empty: <home>/.quarnel-state/<workspace id of project>
  std::filesystem::path home;   // empty: $HOME
  std::int64_t tasks = 240;
  std::int64_t events = 3000;
  std::int64_t transcript_bytes = 64 * 1024;
  std::uint64_t seed = 1;
  std::optional<double> live_rate;
  // The live changes keep the number of task records: a long run then measures a workspace of
  // one size instead of one that grows by every task the simulated team creates.
  bool fixed = false;
  // Pins the generation clock so that a seed gives the same bytes on every run.
  std::optional<std::int64_t> now;
  bool help = false;
};

std::string usage();
// The options, or an error text for the command line.
quarnel_base::Result<Options> parse_args(const std::vector<std::string>& args);

// splitmix64: small, fast and the same on every platform, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next();
  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi);
  double unit();  // [0, 1)
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t s_;
};

// Whole Unix seconds as RFC 3339 in UTC, with optional milliseconds.
std::string rfc3339(std::int64_t unix_secs, int millis = -1);

struct Task {
  std::string id;
  quarnel_base::Json record;
};

class Workspace {
 public:
  explicit Workspace(Options opts);

  // Writes the whole workspace; an error text when a folder is not ours to write or a write fails.
  quarnel_base::Result<bool> generate();
  // One live change at wall-clock time now: a task moves on, its event is appended, its agent
  // shows activity, and about once a second the lifecycle files are touched.
  quarnel_base::Result<bool> step(std::int64_t now);

  const std::filesystem::path& project() const { return opts_.project; }
  const std::filesystem::path& state() const { return opts_.state; }
  const std::filesystem::path& home() const { return opts_.home; }
  std::filesystem::path transcript_dir() const;

 private:
  quarnel_base::Result<bool> prepare_dirs();
  quarnel_base::Result<bool> write_project();
  quarnel_base::Result<bool> write_git_history();
  quarnel_base::Result<bool> write_tasks();
  quarnel_base::Result<bool> write_events();
  quarnel_base::Result<bool> write_lifecycle(std::int64_t now);
  quarnel_base::Result<bool> write_agents();
  quarnel_base::Json make_task(std::int64_t n);
  quarnel_base::Json make_event(std::int64_t at, const std::string& kind, const Task* task);
  std::string statusline(std::int64_t now) const;

  Options opts_;
  Rng rng_;
  std::int64_t now_ = 0;
  std::int64_t tick_count_ = 0;
  std::int64_t started_at_ = 0;
  std::int64_t last_lifecycle_ = 0;
  std::vector<Task> tasks_;
  std::vector<std::string> session_ids_;  // per roster position, the transcript's id
  std::vector<std::int64_t> activity_;    // per roster position, seconds since last activity
};

}  // namespace workspace_sim

#pragma once
// What a benchmark reads of a running program from /proc, and of its output lines.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Resident memory, open descriptors and threads of a process.
struct ProcFigures {
  double rss_mib = 0;
  int fds = 0;
  int threads = 0;
};
ProcFigures read_proc(pid_t pid);

// The integer after "key": in a line of JSON, without parsing the rest of it.
std::optional<long long> number_after(const std::string& line, std::string_view key);

// How a child ended, from its wait status; `none` when it had to be killed (no status).
std::string ending_text(const std::optional<int>& status, const std::string& none);

// A program run to its end, its outputs sent to /dev/null: whether it exited with status 0, and
// what it cost, counted by the kernel for it alone (its own CPU time, user and system, and the
// peak of its resident memory).
struct RunCost {
  bool ok = false;
  double cpu_ms = 0;
  double system_ms = 0;  // the part of cpu_ms spent in the kernel on its behalf
  double peak_mib = 0;
  double wall_ms = 0;
};
// argv[0] is a path; env is the whole environment, as NAME=VALUE texts.
RunCost run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace bench

#pragma once
// What a benchmark reads of a running program from /proc, and of its output lines.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace bench

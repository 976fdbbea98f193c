#pragma once
// A program run to its end for the most memory it held resident: what an input costs a whole
// program, for the tests and benchmarks that bound it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quarnel_base::testing {

struct PeakRun {
  bool ok = false;    // it exited with status 0
  long peak_kib = 0;  // its peak resident memory
};

// Runs argv (argv[0] a path) to its end in this process's environment, each "NAME=value" of
// `set` in place of any variable of that name, with its standard output and error discarded;
// nullopt when it could not be started or waited for. The kernel counts a child's peak from the
// memory it held when it started the program: after a fork that is this process's size at the
// time (after a spawn that shares this process's memory, its largest ever), so the caller keeps
// itself small while it measures.
inline std::optional<PeakRun> run_for_peak_memory(std::vector<std::string> argv,
                                                  const std::vector<std::string>& set) {
  const auto name_of = [](std::string_view v) { return v.substr(0, v.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || name_of(*e) == name_of(s);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  while ((got = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  if (got != pid) return std::nullopt;
  return PeakRun{WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
}

}  // namespace quarnel_base::testing

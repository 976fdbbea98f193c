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

#include "quarnel-base/io.hpp"

extern char** environ;

namespace quarnel_base::testing {

struct PeakRun {
  bool ok = false;    // it exited with status 0
  long peak_kib = 0;  // its peak resident memory
};

// What a program run to its end cost: how it ended and the kernel's account of it.
struct EndedRun {
  int status = 0;  // as waitpid reports it
  rusage usage{};
};

// Runs argv (argv[0] a path) to its end with exactly the environment `env` ("NAME=value"
// texts), its standard output and error discarded; nullopt when it could not be started or
// waited for. The kernel counts a child's peak from the memory it held when it started the
// program: after a fork that is this process's size at the time (after a spawn that shares this
// process's memory, its largest ever), so the caller keeps itself small while it measures.
inline std::optional<EndedRun> run_to_its_end(std::vector<std::string> argv, std::vector<std::string> env) {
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
  EndedRun out;
  if (retry_eintr([&] { return ::wait4(pid, &out.status, 0, &out.usage); }) != pid) return std::nullopt;
  return out;
}

// run_to_its_end in this process's environment, each "NAME=value" of `set` in place of any
// variable of that name.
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
  const auto run = run_to_its_end(std::move(argv), std::move(env));
  if (!run) return std::nullopt;
  return PeakRun{WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0, run->usage.ru_maxrss};
}

}  // namespace quarnel_base::testing

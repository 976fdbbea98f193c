#pragma once
// Runs a piece of a test in a forked child, for calls that, when broken, would wait for ever
// (a FIFO no one writes) or read without end (a device): the test fails within a time limit
// instead of hanging, and the memory such a call takes is the child's, capped so that it
// cannot starve the machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include "quarnel-base/result.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_base::testing {

namespace detail {

// The child's data segment may grow by this much; the sanitizers' own reservations are in
// the segment already, so the cap is added to its current size.
inline void cap_child_memory() {
  constexpr rlim_t HEADROOM = rlim_t{2} << 30;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "VmData: %llu kB", &kb) == 1) {
      const rlimit lim{static_cast<rlim_t>(kb) * 1024 + HEADROOM, RLIM_INFINITY};
      ::setrlimit(RLIMIT_DATA, &lim);
      return;
    }
  }
}

}  // namespace detail

// What fn returned in the child. The error says why there is none: the child could not be
// started, fn threw, the child died, or it had not finished within `limit` (it is then killed
// and reaped).
inline Result<std::string> run_in_child(std::chrono::milliseconds limit,
                                        const std::function<std::string()>& fn) {
  // The child's status when fn threw; nothing else in a test child exits with it.
  constexpr int THREW = 3;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Err{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd read_end(p[0]), write_end(p[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Err{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    read_end.reset();
    detail::cap_child_memory();
    int code = 0;
    try {
      const std::string out = fn();
      for (std::size_t off = 0; off < out.size();) {
        const ssize_t n = ::write(write_end.get(), out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    } catch (...) {  // whatever fn threw, the parent reports it as one failure
      code = THREW;
    }
    ::_exit(code);
  }
  write_end.reset();
  std::string out;
  bool finished = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{read_end.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) {
      finished = true;  // the child's end of the pipe closed: it has exited
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  read_end.reset();
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!finished) return Err{"not finished within " + std::to_string(limit.count()) + " ms"};
  if (WIFSIGNALED(status)) return Err{"killed by signal " + std::to_string(WTERMSIG(status))};
  if (WIFEXITED(status) && WEXITSTATUS(status) == THREW) return Err{std::string("threw an exception")};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Err{"exited with status " + std::to_string(WEXITSTATUS(status))};
  return out;
}

// What the child wrote, or a line that says why it wrote nothing, for comparing with what a test
// expects: a failed child then shows its reason in the test's message.
inline std::string child_output(const Result<std::string>& run) {
  return run ? *run : "(no output from the child: " + run.error() + ")";
}

}  // namespace quarnel_base::testing

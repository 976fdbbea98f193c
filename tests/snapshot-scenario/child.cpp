#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"

namespace snapshot_scenario {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool reap(pid_t pid, int* status, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

EnvChanges environment_with(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  EnvChanges out;
  for (const auto& u : unset) out.emplace_back(u, std::nullopt);
  for (const auto& kv : set) {
    const auto eq = kv.find('=');
    out.emplace_back(kv.substr(0, eq), eq == std::string::npos ? std::string() : kv.substr(eq + 1));
  }
  return out;
}

RunResult run_program(const std::vector<std::string>& argv, const EnvChanges& env,
                      const std::filesystem::path& cwd, const std::string& input,
                      std::chrono::milliseconds limit) {
  quarnel_platform::process::Spec spec;
  spec.argv = argv;
  spec.env = env;
  spec.cwd = cwd;
  spec.input = input;
  spec.time_limit = limit;
  RunResult res;
  auto r = quarnel_platform::process::run(spec);
  if (!r) {
    res.err = "spawn failed: " + r.error();
    return res;
  }
  res.exit_code = r->exit_code.value_or(-1);
  res.term_signal = r->signal;
  res.timed_out = r->timed_out;
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  return res;
}

Background::Background(const std::vector<std::string>& argv, const EnvChanges& changes) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = argv, e = quarnel_platform::process::environment_with(changes);
  auto ca = c_strings(a), ce = c_strings(e);
  if (posix_spawnp(&pid_, a[0].c_str(), &fa, nullptr, ca.data(), ce.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Background::~Background() {
  if (pid_ > 0) stop(SIGKILL, std::chrono::seconds(5));
}

std::optional<int> Background::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, sig);
  int status = 0;
  bool done = reap(pid_, &status, std::chrono::steady_clock::now() + limit);
  if (!done) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (!done || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace snapshot_scenario

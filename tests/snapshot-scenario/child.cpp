#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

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

std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string name = name_of(kv);
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    for (const auto& s : set) drop = drop || name_of(s) == name;
    if (!drop) out.push_back(kv);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& cwd, const std::string& input,
                      std::chrono::milliseconds limit) {
  RunResult res;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> a = argv, e = env;
  auto ca = c_strings(a), ce = c_strings(e);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0].c_str(), &fa, &attr, ca.data(), ce.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  int wfd = in[1];
  if (input.empty()) {
    ::close(wfd);
    wfd = -1;
  }
  int ofd = out[0], efd = err[0];
  while (ofd >= 0 || efd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (wfd >= 0) fds[n++] = {wfd, POLLOUT, 0};
    if (ofd >= 0) fds[n++] = {ofd, POLLIN, 0};
    if (efd >= 0) fds[n++] = {efd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == wfd) {
        ssize_t k = ::write(wfd, input.data() + written, input.size() - written);
        if (k > 0) written += static_cast<std::size_t>(k);
        if (k < 0 || written == input.size()) {
          ::close(wfd);
          wfd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == ofd ? res.out : res.err;
      if (k > 0) {
        sink.append(buf, static_cast<std::size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (fds[i].fd == ofd ? ofd : efd) = -1;
      }
    }
  }
  for (int fd : {wfd, ofd, efd})
    if (fd >= 0) ::close(fd);
  int status = 0;
  if (res.timed_out || !reap(pid, &status, deadline + std::chrono::seconds(2))) {
    res.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  return res;
}

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = argv, e = env;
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

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qn-scenario-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace snapshot_scenario

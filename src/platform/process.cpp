#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "quarnel-base/io.hpp"
#include "quarnel-base/unique_fd.hpp"

extern char** environ;

namespace quarnel_platform::process {
namespace {

namespace fs = std::filesystem;
using quarnel_base::retry_eintr;
using quarnel_base::UniqueFd;

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return true;
}

// Writes to a pipe whose reader has gone must fail with EPIPE, not end this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, n);
  const int err = errno;
  if (w < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

// posix_spawn's file actions, destroyed when they go.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

enum class Group { Caller, Own, Session, TerminalSession };

// The one place a child program is started. Its signal mask is emptied and the signals a
// parent commonly blocks or ignores get their default actions, so the child behaves as it
// would started from a shell.
quarnel_base::Result<pid_t, std::string> spawn(const std::vector<std::string>& argv, const fs::path& program,
                                               const fs::path& cwd, const EnvChanges& changes, Group group,
                                               FileActions& fa) {
  if (argv.empty()) return quarnel_base::Err{std::string("no program given")};
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == Group::Session || group == Group::TerminalSession) flags |= POSIX_SPAWN_SETSID;
  if (group == Group::Own) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  if (group == Group::TerminalSession) {
    // A shell on a terminal sets up its own job-control signals from their defaults.
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env = environment_with(changes);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  const char* file = program.empty() ? cargv[0] : program.c_str();
  const int rc = posix_spawnp(&pid, file, fa.get(), &attr, cargv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return quarnel_base::Err{errno_text(rc)};
  return pid;
}

// The pid file descriptor tells when the child itself has ended, even while a grandchild
// still holds its output pipes open; an empty one on kernels without it.
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

}  // namespace

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(kv.substr(0, eq));
    if (vars.emplace(name, std::string(kv.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      if (vars.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = vars.find(name);
    if (it != vars.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

namespace {

// The groups of the programs run() runs under a time limit, each entered before its leader
// is reaped, so its id is still that group's when end_limited_runs signals it.
struct LimitedRuns {
  std::mutex mu;
  std::set<pid_t> running;
  bool ending = false;
};

LimitedRuns& limited_runs() {
  static LimitedRuns* const runs = new LimitedRuns;  // used by threads the exit may leave running
  return *runs;
}

// One output as it is collected: whole up to the limit, then its head and the latest tail.
class Capture {
 public:
  explicit Capture(std::optional<std::size_t> limit)
      : head_max_(limit ? *limit / 2 : SIZE_MAX), tail_max_(limit ? *limit - *limit / 2 : 0) {}

  void append(const char* data, std::size_t n) {
    const std::size_t to_head = std::min(n, head_max_ - head_.size());
    head_.append(data, to_head);
    if (to_head == n) return;
    tail_.append(data + to_head, n - to_head);
    // Trimmed in steps of at least the tail's size, so each byte is moved a bounded number of times.
    if (tail_.size() >= 2 * tail_max_ + 1) trim();
  }

  void finish(std::string& text, Cut& cut) {
    trim();
    cut = {head_.size(), left_out_};
    text = std::move(head_);
    text += tail_;
  }

 private:
  void trim() {
    if (tail_.size() <= tail_max_) return;
    const std::size_t drop = tail_.size() - tail_max_;
    tail_.erase(0, drop);
    left_out_ += drop;
  }

  std::size_t head_max_, tail_max_;
  std::string head_, tail_;
  std::uint64_t left_out_ = 0;
};

}  // namespace

void end_limited_runs() {
  LimitedRuns& runs = limited_runs();
  std::lock_guard lock(runs.mu);
  runs.ending = true;
  for (const pid_t pid : runs.running) ::kill(-pid, SIGKILL);
}

quarnel_base::Result<Output, std::string> run(const Spec& spec) {
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((spec.input && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return quarnel_base::Err{errno_text(errno)};

  const bool limited = spec.time_limit.has_value();
  LimitedRuns& registry = limited_runs();
  if (limited) {
    std::lock_guard lock(registry.mu);
    if (registry.ending) return quarnel_base::Err{std::string("the application is ending")};
  }

  FileActions fa;
  if (spec.input) {
    posix_spawn_file_actions_adddup2(fa.get(), in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
  auto spawned = spawn(spec.argv, {}, spec.cwd, spec.env, spec.new_session ? Group::Session : Group::Own, fa);
  if (!spawned) return quarnel_base::Err{spawned.error()};
  const pid_t pid = *spawned;
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Output result;
  bool ending = false;
  if (limited) {
    std::lock_guard lock(registry.mu);
    // The end came while this one was being started: it is ended like the others.
    ending = registry.ending;
    if (!ending) registry.running.insert(pid);
  }
  if (ending) {
    ::kill(-pid, SIGKILL);
    retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    return quarnel_base::Err{std::string("the application is ending")};
  }

  std::size_t written = 0;
  if (spec.input && spec.input->empty()) in_w.reset();
  if (in_w) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  // Non-blocking, so what is left in a pipe can be taken without waiting for more.
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  UniqueFd pidfd = open_pidfd(pid);
  const auto deadline = spec.time_limit ? Clock::now() + *spec.time_limit : Clock::time_point::max();
  std::optional<Clock::time_point> grace_end;
  Capture out_capture(spec.output_limit), err_capture(spec.output_limit);

  char buf[65536];
  // One read from fd into its capture; the pipe is closed at its end or on a failure.
  auto read_once = [&](UniqueFd& fd, Capture& sink) {
    const ssize_t r = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
      return true;
    }
    if (r == 0 || errno != EAGAIN) fd.reset();
    return false;
  };
  // Seen without reaping: the leader stays unreaped until it has left the registry.
  auto has_exited = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };

  bool exited = false;
  while (out_r || err_r || in_w || !exited) {
    if (exited && !grace_end) {
      grace_end = Clock::now() + spec.exit_grace;
      // Nobody reads what is still to be written.
      in_w.reset();
    }
    if (grace_end && Clock::now() >= *grace_end) break;
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_w) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (!exited && pidfd) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    const auto until = exited ? *grace_end : deadline;
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    if (!exited && !pidfd) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (!exited && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (ready > 0) {
      if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) read_once(out_r, out_capture);
      if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR))) read_once(err_r, err_capture);
      if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t w =
            write_no_sigpipe(in_w.get(), spec.input->data() + written, spec.input->size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input->size()) in_w.reset();
      }
    }
    if (!exited && (i_pid < 0 || (fds[i_pid].revents & POLLIN))) exited = has_exited();
  }
  if (!result.timed_out) {
    // What the pipes hold now is the rest of the answer; a helper still writing into them is
    // read no further than one pipe's worth.
    constexpr int MAX_READS = 16;
    for (int i = 0; out_r && i < MAX_READS && read_once(out_r, out_capture); ++i) {
    }
    for (int i = 0; err_r && i < MAX_READS && read_once(err_r, err_capture); ++i) {
    }
  }
  if (limited) {
    std::lock_guard lock(registry.mu);
    registry.running.erase(pid);
  }
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  out_capture.finish(result.out, result.out_cut);
  err_capture.finish(result.err, result.err_cut);
  if (result.timed_out) {
    result.exit_code.reset();
    result.signal = SIGKILL;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

quarnel_base::Result<Child, std::string> start(const StartSpec& spec) {
  FileActions fa;
  Child child;
  // The child's ends of its pipes, closed here once the child holds its copies.
  std::vector<UniqueFd> theirs;
  // Joins the child's stream `target` as asked; `mine` receives the caller's end of a pipe.
  auto join = [&](int target, Stdio how, UniqueFd& mine) {
    if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (how == Stdio::Pipe) {
      UniqueFd read_end, write_end;
      if (!make_pipe(read_end, write_end)) return false;
      const bool reads = target == 0;
      posix_spawn_file_actions_adddup2(fa.get(), reads ? read_end.get() : write_end.get(), target);
      mine = std::move(reads ? write_end : read_end);
      theirs.push_back(std::move(reads ? read_end : write_end));
    }
    return true;
  };
  Group group = spec.own_group ? Group::Own : Group::Caller;
  if (!spec.terminal.empty()) {
    // Opened by the child after setsid(), without O_NOCTTY.
    group = Group::TerminalSession;
    posix_spawn_file_actions_addopen(fa.get(), 0, spec.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(fa.get(), 0, 1);
    posix_spawn_file_actions_adddup2(fa.get(), 0, 2);
  } else {
    if (!join(0, spec.in, child.in_) || !join(1, spec.out, child.out_) ||
        (spec.err_file.empty() && !join(2, spec.err, child.err_)))
      return quarnel_base::Err{errno_text(errno)};
    if (!spec.err_file.empty())
      posix_spawn_file_actions_addopen(fa.get(), 2, spec.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
  }

  auto pid = spawn(spec.argv, spec.program, spec.cwd, spec.env, group, fa);
  if (!pid) return quarnel_base::Err{pid.error()};
  child.pid_ = *pid;
  // A session leader leads its own process group too.
  child.own_group_ = group != Group::Caller;
  child.pidfd_ = open_pidfd(child.pid_);
  return child;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  if (pid_ > 0 && !reaped_) kill_and_reap();
  pid_ = std::exchange(o.pid_, -1);
  own_group_ = o.own_group_;
  reaped_ = std::exchange(o.reaped_, false);
  status_ = o.status_;
  pidfd_ = std::move(o.pidfd_);
  in_ = std::move(o.in_);
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

bool Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  const auto until = Clock::now() + limit;
  for (;;) {
    const pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status_, WNOHANG); });
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 5)));
    }
  }
}

int Child::kill_and_reap() {
  if (pid_ <= 0) return 0;
  if (!reaped_) {
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    retry_eintr([&] { return ::waitpid(pid_, &status_, 0); });
    reaped_ = true;
  }
  return status_;
}

quarnel_base::UniqueFd Child::release() {
  pid_ = -1;
  return std::move(pidfd_);
}

}  // namespace quarnel_platform::process

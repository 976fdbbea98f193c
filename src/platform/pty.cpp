#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

namespace quarnel_platform::pty {
namespace {

using Clock = std::chrono::steady_clock;
using quarnel_core::Err;

std::string errno_text(int err) { return std::strerror(err); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// 0, or the error number.
int set_size(int fd, Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0 ? 0 : errno;
}

class PtyReader final : public Reader {
 public:
  PtyReader(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~PtyReader() override {
    close_fd(fd_);
    close_fd(wake_);
  }
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;

  quarnel_core::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Err{errno_text(errno)};
      }
      if (p[1].revents != 0) return std::size_t{0};
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      // The controlling side reports the end of the terminal as an input/output error, after
      // everything written before it has been read.
      if (errno == EIO) return std::size_t{0};
      return Err{errno_text(errno)};
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;  // an eventfd: readable once interrupted
};

class PtyWriter final : public Writer {
 public:
  explicit PtyWriter(int fd) : fd_(fd) {}
  ~PtyWriter() override { close_fd(fd_); }
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  Error write_all(std::span<const std::uint8_t> data, std::chrono::milliseconds stall_limit) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return errno_text(errno);
      // The descriptor does not block, so a program that stops reading its input cannot hold
      // the caller for ever.
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(stall_limit.count()));
      if (r == 0) {
        return "the terminal took no input for " + std::to_string(stall_limit.count()) + " ms";
      }
      if (r < 0 && errno != EINTR) return errno_text(errno);
    }
    return std::nullopt;
  }

  // Bytes go straight to the terminal; nothing is held back on this side.
  Error flush() override { return std::nullopt; }

 private:
  int fd_;
};

class PtyChild final : public Child {
 public:
  PtyChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PtyChild() override { close_fd(pidfd_); }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  int wait() override {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  bool ended_within(std::chrono::milliseconds limit) override {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{pidfd_, POLLIN, 0};
      const int r = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  void hang_up() override { send(SIGHUP); }
  void kill() override { send(SIGKILL); }

 private:
  // Through the pid file descriptor: once the program has been reaped the kernel refuses the
  // signal instead of delivering it to whatever process has been given the same id since.
  void send(int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0); }

  pid_t pid_;
  int pidfd_;
};

class PtyMaster final : public Master {
 public:
  explicit PtyMaster(int fd) : fd_(fd) {}
  ~PtyMaster() override { close_fd(fd_); }
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  Error resize(Size size) override {
    if (const int err = set_size(fd_, size); err != 0) return errno_text(err);
    return std::nullopt;
  }

  quarnel_core::Result<std::unique_ptr<Reader>> clone_reader() override {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Err{errno_text(errno)};
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int err = errno;
      ::close(fd);
      return Err{errno_text(err)};
    }
    return std::unique_ptr<Reader>(std::make_unique<PtyReader>(fd, wake));
  }

  quarnel_core::Result<std::unique_ptr<Writer>> take_writer() override {
    if (writer_taken_) return Err{std::string("the writer was already taken")};
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Err{errno_text(errno)};
    writer_taken_ = true;
    return std::unique_ptr<Writer>(std::make_unique<PtyWriter>(fd));
  }

 private:
  int fd_;
  bool writer_taken_ = false;
};

Err<StartError> failure(StartError::Stage stage, int err) { return Err{StartError{stage, errno_text(err)}}; }

// The controlling side, close-on-exec and non-blocking from the start, with the terminal
// side's path and size set. The terminal side is opened only by the child.
quarnel_core::Result<int, StartError> open_pair(Size size, std::string& terminal_path) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(StartError::Stage::Open, errno);
  char name[128];
  int err = 0;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
    err = errno;
  } else if (const int rc = ::ptsname_r(fd, name, sizeof name); rc != 0) {
    err = rc;
  } else {
    err = set_size(fd, size);
  }
  if (err != 0) {
    ::close(fd);
    return failure(StartError::Stage::Open, err);
  }
  terminal_path = name;
  return fd;
}

}  // namespace

quarnel_core::Result<Started, StartError> start(const Command& command, Size size) {
  std::string terminal_path;
  auto master = open_pair(size, terminal_path);
  if (!master) return Err{master.error()};
  auto owned_master = std::make_unique<PtyMaster>(*master);

  // Opening the terminal side after setsid() (without O_NOCTTY) makes it the new session's
  // controlling terminal, which job control in the shell needs.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, terminal_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = process::environment_with(command.env);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failure(StartError::Stage::Spawn, rc);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Not reaped yet, so the id is still this child's.
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(StartError::Stage::Spawn, err);
  }
  // A pid file descriptor is close-on-exec from the start.
  Started started;
  started.master = std::move(owned_master);
  started.child = std::make_unique<PtyChild>(pid, pidfd);
  return started;
}

}  // namespace quarnel_platform::pty

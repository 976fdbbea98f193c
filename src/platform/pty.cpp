#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "quarnel-base/io.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_platform::pty {
namespace {

using Clock = std::chrono::steady_clock;
using quarnel_base::Err;
using quarnel_base::retry_eintr;
using quarnel_base::UniqueFd;

std::string errno_text(int err) { return std::strerror(err); }

// 0, or the error number.
int set_size(int fd, Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0 ? 0 : errno;
}

void wake_up(int eventfd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(eventfd, &one, sizeof one);
}

class PtyReader final : public Reader {
 public:
  PtyReader(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;

  quarnel_base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (retry_eintr([&] { return ::poll(p, 2, -1); }) < 0) return Err{errno_text(errno)};
      if (p[1].revents != 0) return std::size_t{0};
      const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), out.data(), out.size()); });
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN) continue;
      // The controlling side reports the end of the terminal as an input/output error, after
      // everything written before it has been read.
      if (errno == EIO) return std::size_t{0};
      return Err{errno_text(errno)};
    }
  }

  void interrupt() override { wake_up(wake_.get()); }

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd: readable once interrupted
};

class PtyWriter final : public Writer {
 public:
  PtyWriter(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // The descriptor does not block, so a program that stops reading its input holds no caller.
  quarnel_base::Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          retry_eintr([&] { return ::write(fd_.get(), data.data() + done, data.size() - done); });
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || errno == EAGAIN) break;
      if (done > 0) break;  // reported by the next call, which writes nothing
      return Err{errno_text(errno)};
    }
    return done;
  }

  bool wait_for_room() override {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
      if (retry_eintr([&] { return ::poll(p, 2, -1); }) < 0)
        return true;  // the write that follows reports what is wrong
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

  void interrupt() override { wake_up(wake_.get()); }

  // Bytes go straight to the terminal; nothing is held back on this side.
  Status flush() override { return quarnel_base::Done{}; }

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd: readable once interrupted
};

class PtyChild final : public Child {
 public:
  PtyChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  int wait() override {
    int status = 0;
    retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
    return status;
  }

  bool ended_within(std::chrono::milliseconds limit) override {
    const auto until = Clock::now() + limit;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return retry_eintr([&] {
             const auto left =
                 std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
             return ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
           }) > 0;
  }

  void hang_up() override { send(SIGHUP); }
  void kill() override { send(SIGKILL); }

 private:
  // Through the pid file descriptor: once the program has been reaped the kernel refuses the
  // signal instead of delivering it to whatever process has been given the same id since.
  void send(int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0); }

  pid_t pid_;
  UniqueFd pidfd_;
};

class PtyMaster final : public Master {
 public:
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  Status resize(Size size) override {
    if (const int err = set_size(fd_.get(), size); err != 0) return Err{errno_text(err)};
    return quarnel_base::Done{};
  }

  quarnel_base::Result<std::unique_ptr<Reader>> clone_reader() override {
    UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return Err{errno_text(errno)};
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Err{errno_text(errno)};
    return std::unique_ptr<Reader>(std::make_unique<PtyReader>(std::move(fd), std::move(wake)));
  }

  quarnel_base::Result<std::unique_ptr<Writer>> take_writer() override {
    if (writer_taken_) return Err{std::string("the writer was already taken")};
    UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return Err{errno_text(errno)};
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Err{errno_text(errno)};
    writer_taken_ = true;
    return std::unique_ptr<Writer>(std::make_unique<PtyWriter>(std::move(fd), std::move(wake)));
  }

 private:
  UniqueFd fd_;
  bool writer_taken_ = false;
};

Err<StartError> failure(StartError::Stage stage, int err) { return Err{StartError{stage, errno_text(err)}}; }

// The controlling side, close-on-exec and non-blocking from the start, with the terminal
// side's path and size set. The terminal side is opened only by the child.
quarnel_base::Result<UniqueFd, StartError> open_pair(Size size, std::string& terminal_path) {
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failure(StartError::Stage::Open, errno);
  char name[128];
  int err = 0;
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) {
    err = errno;
  } else if (const int rc = ::ptsname_r(fd.get(), name, sizeof name); rc != 0) {
    err = rc;
  } else {
    err = set_size(fd.get(), size);
  }
  if (err != 0) return failure(StartError::Stage::Open, err);
  terminal_path = name;
  return fd;
}

}  // namespace

quarnel_base::Result<Started, StartError> start(const Command& command, Size size) {
  std::string terminal_path;
  auto master = open_pair(size, terminal_path);
  if (!master) return Err{master.error()};
  auto owned_master = std::make_unique<PtyMaster>(std::move(*master));

  process::StartSpec spec;
  spec.argv = {command.program};
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.cwd = command.cwd;
  spec.env = command.env;
  spec.terminal = terminal_path;
  auto started_child = process::start(spec);
  if (!started_child) return Err{StartError{StartError::Stage::Spawn, started_child.error()}};
  // The session's own threads wait for the shell and signal it, so the handle lets go of it;
  // the pid file descriptor keeps a signal from reaching another program once it is reaped.
  const pid_t pid = started_child->pid();
  UniqueFd pidfd = started_child->release();
  if (!pidfd) {
    // Not reaped yet, so the id is still this child's.
    const int err = errno;
    ::kill(pid, SIGKILL);
    retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    return failure(StartError::Stage::Spawn, err);
  }
  Started started;
  started.master = std::move(owned_master);
  started.child = std::make_unique<PtyChild>(pid, std::move(pidfd));
  return started;
}

}  // namespace quarnel_platform::pty

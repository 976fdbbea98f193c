/*
 * Drives a program over pipes. The constructor starts it with standard input and output piped and
 * standard error sent to a file. send writes one line at a time, and read_line gathers output
 * chunks in buf_ and hands back whole lines. Every read and wait has its own deadline. wait reaps
 * the child, or kills it once the limit passes.
 */
#include "common/child.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "quarnel-base/io.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to zero so that poll returns at once after the deadline; a negative timeout would make
// poll wait without end.
int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env,
             const std::filesystem::path& err_file) {
  quarnel_platform::process::StartSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.in = spec.out = quarnel_platform::process::Stdio::Pipe;
  spec.err_file = err_file;
  // If the start fails, child_ keeps its default state, and callers learn of it through started().
  if (auto c = quarnel_platform::process::start(spec)) child_ = std::move(c).value();
  // A child that stops reading must not take this program down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() { close_input(); }

bool Child::send(std::string_view line) {
  if (!child_.input()) return false;
  std::string text(line);
  text.push_back('\n');
  return bool(quarnel_base::write_all(child_.input().get(), text));
}

void Child::close_input() { child_.input().reset(); }

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // The search starts at scanned_, so bytes already checked are not scanned again. After a 64
    // KiB chunk with no line feed, a further 10-byte chunk costs only 10 bytes of search.
    if (const auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      scanned_ = 0;
      return line;
    }
    // The whole buffer is now known to hold no line feed, so the next search starts at its end.
    scanned_ = buf_.size();
    if (!child_.output()) return std::nullopt;
    pollfd p{child_.output().get(), POLLIN, 0};
    // A timeout or a poll error ends this call with nullopt. Buffered bytes stay in buf_ for a
    // later call.
    if (quarnel_base::retry_eintr([&] { return ::poll(&p, 1, remaining_ms(until)); }) <= 0)
      return std::nullopt;
    char chunk[1 << 16];
    const ssize_t n =
        quarnel_base::retry_eintr([&] { return ::read(child_.output().get(), chunk, sizeof chunk); });
    // End of output or a read error drops the output handle, so output_closed() turns true and
    // later calls stop at the check above.
    if (n <= 0) {
      child_.output().reset();
      return std::nullopt;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (!started()) return std::nullopt;
  if (auto status = child_.wait_for(limit)) return status;
  // The child has outlived the limit, so it is killed and reaped rather than left running.
  child_.kill_and_reap();
  return std::nullopt;
}

std::filesystem::path self_exe() {
  std::error_code ec;
  // Linux only: on failure ec is set and an empty path is returned.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace bench

#include "desk/src/terminal/terminal.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <system_error>

#include "quarnel-base/text.hpp"

namespace quarnel_desk::terminal {

using quarnel_base::Err;
using quarnel_base::Json;
using namespace std::chrono_literals;

namespace {

const std::string POISONED = "terminal state poisoned";
const std::string NO_SESSION = "no active terminal session";

constexpr std::size_t CHUNK_BYTES = 4096;
// A shell has this long to go after its hang-up before it is killed, so ending a session (on
// the thread that serves the window) never waits for ever on a shell that ignores SIGHUP.
constexpr auto HANG_UP_GRACE = 2s;
// The commands run on the thread that serves the window: a program that stops reading its
// input must not freeze the window (and with it the command that would close the terminal).
constexpr auto WRITE_STALL_LIMIT = 5s;

// Marks the slot poisoned when an exception leaves the scope that holds its lock; declared
// after the lock, so it runs while the lock is still held.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(TerminalState& state) : state_(state), pending_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > pending_) state_.poisoned = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  TerminalState& state_;
  int pending_;
};

pty::Size clamped(std::uint16_t rows, std::uint16_t cols) {
  return {rows == 0 ? std::uint16_t{1} : rows, cols == 0 ? std::uint16_t{1} : cols};
}

std::string shell_program() {
  const char* v = std::getenv("SHELL");
  if (v == nullptr || !quarnel_base::is_valid_utf8(v)) return "/bin/bash";
  return v;
}

// Ending a session is best effort: failures to hang up, kill, wait or close the channel are
// ignored and nothing is written, whatever the fake or real terminal threw.
template <class F>
void ignoring_failure(F&& f) noexcept {
  try {
    f();
  } catch (...) {  // see above: ignored by design
  }
}

}  // namespace

PtySession::PtySession(pty::Started started, shell::Channel channel)
    : master_(std::move(started.master)), child_(std::move(started.child)), channel_(std::move(channel)) {}

quarnel_base::Result<std::unique_ptr<PtySession>> PtySession::create(pty::Started started,
                                                                     shell::Channel channel) {
  std::unique_ptr<PtySession> s(new PtySession(std::move(started), std::move(channel)));
  auto reader = s->master_->clone_reader();
  if (!reader) return Err{"clone pty reader failed: " + reader.error()};
  s->reader_ = std::move(*reader);
  auto writer = s->master_->take_writer();
  if (!writer) return Err{"take pty writer failed: " + writer.error()};
  s->writer_ = std::move(*writer);
  return s;
}

void PtySession::start_threads() {
  wait_thread_ = std::thread([child = child_.get()] { ignoring_failure([&] { child->wait(); }); });
  reader_thread_ = std::thread([this] { forward_output(); });
}

void PtySession::forward_output() {
  ignoring_failure([&] {
    std::array<std::uint8_t, CHUNK_BYTES> buf{};
    for (;;) {
      auto n = reader_->read(buf);
      if (!n || *n == 0) break;
      channel_.send_bytes(std::span<const std::uint8_t>(buf.data(), *n));
    }
  });
  // From this thread, so the close follows the last chunk.
  ignoring_failure([&] { channel_.close(); });
}

PtySession::~PtySession() {
  ignoring_failure([&] { child_->hang_up(); });
  if (reader_) reader_->interrupt();
  if (reader_thread_.joinable()) {
    reader_thread_.join();
  } else {
    ignoring_failure([&] { channel_.close(); });
  }
  // The last descriptors of the controlling side: the terminal hangs up, which also reaches the
  // programs the shell runs in the foreground.
  reader_.reset();
  writer_.reset();
  master_.reset();
  ignoring_failure([&] {
    if (!child_->ended_within(HANG_UP_GRACE)) child_->kill();
  });
  if (wait_thread_.joinable()) {
    wait_thread_.join();
  } else {
    ignoring_failure([&] { child_->wait(); });
  }
}

CommandResult pty_open(TerminalState& state, const std::filesystem::path& project_dir, shell::Channel channel,
                       std::uint16_t rows, std::uint16_t cols) {
  std::unique_ptr<PtySession> ended;
  bool poisoned = false;
  {
    std::lock_guard lock(state.mu);
    PoisonOnThrow guard(state);
    poisoned = state.poisoned;
    if (!poisoned) ended = std::move(state.session);
  }
  if (poisoned) {
    channel.close();
    return Err{POISONED};
  }
  // The old shell is gone, and its threads joined, before the new one starts; without the lock,
  // which guards the slot, not the session's end.
  ended.reset();

  const pty::Command command{shell_program(), {"-i"}, {{"TERM", "xterm-256color"}}, project_dir};
  auto started = state.start(command, clamped(rows, cols));
  if (!started) {
    channel.close();
    const bool open_failed = started.error().stage == pty::StartError::Stage::Open;
    return Err{(open_failed ? "openpty failed: " : "spawn terminal child failed: ") + started.error().text};
  }
  // From here on the session ends the shell, and closes the channel, on every failure.
  auto created = PtySession::create(std::move(*started), std::move(channel));
  if (!created) return Err{created.error()};
  std::unique_ptr<PtySession> fresh = std::move(*created);
  try {
    fresh->start_threads();
  } catch (const std::system_error& e) {
    return Err{std::string("start terminal thread failed: ") + e.what()};
  }

  std::lock_guard lock(state.mu);
  PoisonOnThrow guard(state);
  if (state.poisoned) return Err{POISONED};
  state.session.swap(fresh);
  return Json(nullptr);
}

CommandResult pty_write(TerminalState& state, const std::vector<std::uint8_t>& data) {
  std::lock_guard lock(state.mu);
  PoisonOnThrow guard(state);
  if (state.poisoned) return Err{POISONED};
  if (!state.session) return Err{NO_SESSION};
  if (auto w = state.session->writer().write_all(data, WRITE_STALL_LIMIT); !w)
    return Err{"pty write failed: " + w.error()};
  if (auto f = state.session->writer().flush(); !f) return Err{"pty flush failed: " + f.error()};
  return Json(nullptr);
}

CommandResult pty_resize(TerminalState& state, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(state.mu);
  PoisonOnThrow guard(state);
  if (state.poisoned) return Err{POISONED};
  if (!state.session) return Err{NO_SESSION};
  if (auto r = state.session->master().resize(clamped(rows, cols)); !r)
    return Err{"pty resize failed: " + r.error()};
  return Json(nullptr);
}

CommandResult pty_close(TerminalState& state) {
  std::unique_ptr<PtySession> ended;
  {
    std::lock_guard lock(state.mu);
    PoisonOnThrow guard(state);
    if (state.poisoned) return Err{POISONED};
    ended = std::move(state.session);
  }
  // Ends the shell and joins its threads without the lock.
  ended.reset();
  return Json(nullptr);
}

}  // namespace quarnel_desk::terminal

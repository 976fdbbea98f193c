#include "desk/src/terminal/terminal.hpp"

#include <algorithm>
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
// A shell has this long to go after its hang-up before it is killed, so ending a session never
// waits for ever on a shell that ignores SIGHUP.
constexpr auto HANG_UP_GRACE = 2s;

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
  writer_thread_ = std::thread([this] { write_backlog(); });
  reader_thread_ = std::thread([this] { forward_output(); });
}

void PtySession::forward_output() {
  ignoring_failure([&] {
    std::array<std::uint8_t, CHUNK_BYTES> buf{};
    for (;;) {
      {
        std::unique_lock lock(mu_);
        output_room_.wait(lock, [&] { return ending_ || sent_ - acknowledged_ < OUTPUT_WINDOW; });
        if (ending_) break;
      }
      auto n = reader_->read(buf);
      if (!n || *n == 0) break;
      {
        std::lock_guard lock(mu_);
        sent_ += *n;
      }
      std::lock_guard lock(channel_mu_);
      channel_.send_bytes(std::span<const std::uint8_t>(buf.data(), *n));
    }
  });
  close_channel();
}

void PtySession::close_channel() noexcept {
  ignoring_failure([&] {
    std::lock_guard lock(channel_mu_);
    channel_.close();
  });
}

void PtySession::write_backlog() {
  ignoring_failure([&] {
    std::unique_lock lock(mu_);
    for (;;) {
      input_queued_.wait(lock, [&] { return ending_ || backlog_head_ < backlog_.size(); });
      if (ending_) return;
      const std::span<const std::uint8_t> left(backlog_.data() + backlog_head_,
                                               backlog_.size() - backlog_head_);
      // Under the lock, so that write() never puts new input before what waits here; the write
      // itself does not wait.
      auto n = writer_->write_some(left);
      if (!n) {
        input_failure_ = n.error();
        backlog_.clear();
        backlog_head_ = 0;
        continue;
      }
      backlog_head_ += *n;
      if (backlog_head_ == backlog_.size()) {
        backlog_.clear();
        backlog_head_ = 0;
        continue;
      }
      lock.unlock();
      const bool room = writer_->wait_for_room();
      lock.lock();
      if (!room) return;
    }
  });
}

pty::Status PtySession::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (!input_failure_.empty()) return Err{std::exchange(input_failure_, {})};
  const std::size_t waiting = backlog_.size() - backlog_head_;
  if (waiting == 0) {
    auto n = writer_->write_some(data);
    if (!n) return Err{n.error()};
    data = data.subspan(*n);
    if (data.empty()) return quarnel_base::Done{};
  }
  if (waiting + data.size() > INPUT_BACKLOG_LIMIT)
    return Err{"the terminal is not taking input (" + std::to_string(waiting) + " bytes are waiting)"};
  if (backlog_head_ > 0 && backlog_head_ >= backlog_.size() / 2) {
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_head_));
    backlog_head_ = 0;
  }
  backlog_.insert(backlog_.end(), data.begin(), data.end());
  input_queued_.notify_one();
  return quarnel_base::Done{};
}

pty::Status PtySession::flush() {
  std::lock_guard lock(mu_);
  return writer_->flush();
}

void PtySession::acknowledge(std::uint64_t total) {
  std::lock_guard lock(mu_);
  // Never past what was sent, whatever the page says.
  const std::uint64_t taken = std::min(total, sent_);
  if (taken <= acknowledged_) return;
  acknowledged_ = taken;
  output_room_.notify_one();
}

void PtySession::begin_end() {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(ending_, true)) return;
  }
  output_room_.notify_all();
  input_queued_.notify_all();
  close_channel();
  ignoring_failure([&] { child_->hang_up(); });
  if (reader_) reader_->interrupt();
  if (writer_) writer_->interrupt();
}

PtySession::~PtySession() {
  begin_end();
  if (reader_thread_.joinable()) reader_thread_.join();
  if (writer_thread_.joinable()) writer_thread_.join();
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

namespace {

// The shell is hung up at once, so an old shell is told to go before a new one starts; the wait
// for it to go happens on the slot's own thread.
void retire(TerminalState& state, std::unique_ptr<PtySession> session) {
  if (!session) return;
  session->begin_end();
  // The only owner is the work, so the session always ends on the slot's thread, never here.
  std::shared_ptr<PtySession> owned(std::move(session));
  try {
    state.ending.post([owned = std::move(owned)]() mutable { owned.reset(); });
  } catch (const std::system_error&) {
    // No thread to end it on: the work stays queued, and the session ends with the slot.
  }
}

}  // namespace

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
  retire(state, std::move(ended));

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

CommandResult pty_write(TerminalState& state, const std::vector<std::uint8_t>& data,
                        std::optional<std::uint64_t> acknowledged) {
  std::lock_guard lock(state.mu);
  PoisonOnThrow guard(state);
  if (state.poisoned) return Err{POISONED};
  if (!state.session) return Err{NO_SESSION};
  if (acknowledged) state.session->acknowledge(*acknowledged);
  if (auto w = state.session->write(data); !w) return Err{"pty write failed: " + w.error()};
  if (auto f = state.session->flush(); !f) return Err{"pty flush failed: " + f.error()};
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
  retire(state, std::move(ended));
  return Json(nullptr);
}

}  // namespace quarnel_desk::terminal

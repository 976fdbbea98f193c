#pragma once
// The one interactive terminal the page may hold, and the commands that act on it.
//
// The commands run on the thread that serves the window, so nothing in them waits on the
// shell: input the terminal cannot take at once is queued (within a bound) for the session's
// writer thread, and a session that ends is handed to a thread of the slot's own, which waits
// out a shell that ignores its hang-up.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desk/src/shell.hpp"
#include "platform/pty.hpp"
#include "platform/runtime.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::terminal {

namespace pty = quarnel_platform::pty;

// The most output bytes sent to the page and not yet acknowledged by it. The reader stops
// reading while this many are in flight, so a program that prints faster than the page draws
// is held by its own terminal instead of piling its output up in memory on the way.
inline constexpr std::size_t OUTPUT_WINDOW = 2 * 1024 * 1024;
// The most input bytes held for a terminal that is not taking input; more is refused.
inline constexpr std::size_t INPUT_BACKLOG_LIMIT = 1024 * 1024;

// Opens a pseudo-terminal and starts a program on it: the real one in the application, a fake
// in tests.
using Starter =
    std::function<quarnel_base::Result<pty::Started, pty::StartError>(const pty::Command&, pty::Size)>;

// The user's shell on a pseudo-terminal, with the three threads it owns: one forwards the
// terminal's output to the page's channel, as far as the page has acknowledged it (and closes
// the channel when the output ends); one writes the input the terminal could not take at once;
// one waits for the shell to end and reaps it. Destroying the session ends the shell and joins
// all three, which can take as long as a shell that ignores its hang-up is given.
class PtySession {
 public:
  // Takes the reader and the writer from the master; the error text carries its prefix.
  static quarnel_base::Result<std::unique_ptr<PtySession>> create(pty::Started started,
                                                                  shell::Channel channel);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pty::Master& master() { return *master_; }

  // Starts the wait thread, then the writer and reader threads. Throws std::system_error when a
  // thread cannot be started; the session can then still be destroyed.
  void start_threads();

  // Writes what the terminal takes now and queues the rest, in order, without waiting. Fails
  // with the system's text when the terminal refuses input (also for a failure of input queued
  // earlier, which is then dropped) and when the queue would pass INPUT_BACKLOG_LIMIT.
  pty::Status write(std::span<const std::uint8_t> data);
  pty::Status flush();
  // The page has taken `total` bytes of this session's output so far.
  void acknowledge(std::uint64_t total);
  // Closes the output channel, hangs the shell up and stops the threads' reading and writing,
  // without waiting for any of it; the destructor then waits.
  void begin_end();

 private:
  PtySession(pty::Started started, shell::Channel channel);
  void forward_output();
  void write_backlog();
  void close_channel() noexcept;

  std::unique_ptr<pty::Master> master_;
  std::unique_ptr<pty::Writer> writer_;  // borrowed by the writer thread and by write()
  std::unique_ptr<pty::Child> child_;    // the kill handle; the wait thread borrows it
  std::unique_ptr<pty::Reader> reader_;  // borrowed by the reader thread

  // Guards the channel: the reader thread sends on it, and ending the session closes it at once,
  // so a command that ends a session answers after the channel's close and nothing follows it.
  std::mutex channel_mu_;
  shell::Channel channel_;

  // Guards the output counts, the input backlog and the end; never held while waiting on the
  // terminal.
  std::mutex mu_;
  std::condition_variable output_room_;   // the page acknowledged output, or the end began
  std::condition_variable input_queued_;  // input waits in the backlog, or the end began
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
  std::vector<std::uint8_t> backlog_;
  std::size_t backlog_head_ = 0;  // bytes of backlog_ already written
  std::string input_failure_;     // from the writer thread, for the next write()
  bool ending_ = false;

  std::thread wait_thread_;
  std::thread writer_thread_;
  std::thread reader_thread_;
};

// Managed by the shell; starts with an empty slot. The mutex is the only lock of the slot, and
// nothing else is ever locked while it is held but the session's own.
struct TerminalState {
  TerminalState() = default;
  explicit TerminalState(Starter starter) : start(std::move(starter)) {}

  std::mutex mu;
  std::unique_ptr<PtySession> session;
  // Set when a failure escapes while a command holds the lock; every command then refuses.
  bool poisoned = false;
  const Starter start = pty::start;
  // Ends the sessions taken out of the slot, one after another, off the thread that serves the
  // window; destroying the slot waits for them.
  quarnel_platform::runtime::ThreadPool ending{1};
};

using CommandResult = quarnel_base::Result<quarnel_base::Json>;

// The shell is $SHELL (when set and valid UTF-8), else /bin/bash, started with "-i" in
// `project_dir` with TERM=xterm-256color; a size of 0 counts as 1.
CommandResult pty_open(TerminalState& state, const std::filesystem::path& project_dir, shell::Channel channel,
                       std::uint16_t rows, std::uint16_t cols);
// `acknowledged`, when given, is how many output bytes of the session the page has written to
// its screen so far; it lets the session read on (see OUTPUT_WINDOW).
CommandResult pty_write(TerminalState& state, const std::vector<std::uint8_t>& data,
                        std::optional<std::uint64_t> acknowledged = std::nullopt);
CommandResult pty_resize(TerminalState& state, std::uint16_t rows, std::uint16_t cols);
CommandResult pty_close(TerminalState& state);

}  // namespace quarnel_desk::terminal

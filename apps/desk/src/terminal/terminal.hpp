#pragma once
// The one interactive terminal the page may hold, and the commands that act on it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desk/src/shell.hpp"
#include "platform/pty.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::terminal {

namespace pty = quarnel_platform::pty;

// Opens a pseudo-terminal and starts a program on it: the real one in the application, a fake
// in tests.
using Starter =
    std::function<quarnel_base::Result<pty::Started, pty::StartError>(const pty::Command&, pty::Size)>;

// The user's shell on a pseudo-terminal, with the two threads it owns: one forwards the
// terminal's output to the page's channel (and closes the channel when the output ends), one
// waits for the shell to end and reaps it. Destroying the session ends the shell and joins both.
class PtySession {
 public:
  // Takes the reader and the writer from the master; the error text carries its prefix.
  static quarnel_base::Result<std::unique_ptr<PtySession>> create(pty::Started started,
                                                                  shell::Channel channel);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pty::Master& master() { return *master_; }
  pty::Writer& writer() { return *writer_; }

  // Starts the wait thread, then the reader thread. Throws std::system_error when a thread
  // cannot be started; the session can then still be destroyed.
  void start_threads();

 private:
  PtySession(pty::Started started, shell::Channel channel);
  void forward_output();

  std::unique_ptr<pty::Master> master_;
  std::unique_ptr<pty::Writer> writer_;
  std::unique_ptr<pty::Child> child_;    // the kill handle; the wait thread borrows it
  std::unique_ptr<pty::Reader> reader_;  // borrowed by the reader thread
  shell::Channel channel_;               // used by the reader thread only, once it runs
  std::thread wait_thread_;
  std::thread reader_thread_;
};

// Managed by the shell; starts with an empty slot. The mutex is the only lock of the terminal,
// and nothing else is ever locked while it is held.
struct TerminalState {
  TerminalState() = default;
  explicit TerminalState(Starter starter) : start(std::move(starter)) {}

  std::mutex mu;
  std::unique_ptr<PtySession> session;
  // Set when a failure escapes while a command holds the lock; every command then refuses.
  bool poisoned = false;
  const Starter start = pty::start;
};

using CommandResult = quarnel_base::Result<quarnel_base::Json>;

// The shell is $SHELL (when set and valid UTF-8), else /bin/bash, started with "-i" in
// `project_dir` with TERM=xterm-256color; a size of 0 counts as 1.
CommandResult pty_open(TerminalState& state, const std::filesystem::path& project_dir, shell::Channel channel,
                       std::uint16_t rows, std::uint16_t cols);
CommandResult pty_write(TerminalState& state, const std::vector<std::uint8_t>& data);
CommandResult pty_resize(TerminalState& state, std::uint16_t rows, std::uint16_t cols);
CommandResult pty_close(TerminalState& state);

}  // namespace quarnel_desk::terminal

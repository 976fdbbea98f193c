#pragma once
// Pseudo-terminals: a program started on the terminal side of a new pair, with the controlling
// side kept here. Every descriptor of the pair that this process holds is close-on-exec from
// the moment it exists, so no other program this process starts (at any time, from any
// thread) inherits one; only the started program holds the terminal side. Each part is an
// interface, so that the terminal's own tests can put a fake in its place.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_platform::pty {

// Done, or the system's text.
using Status = quarnel_base::Result<quarnel_base::Done>;

struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct Command {
  std::string program;  // searched on PATH when it holds no "/"
  std::vector<std::string> args;
  process::EnvChanges env;
  std::filesystem::path cwd;  // empty: this process's working directory
};

// The program's output, for one thread to read.
class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until output arrives and gives the number of bytes read into `out` (at most its
  // size). 0 once the terminal has ended (every holder of its terminal side has gone) or
  // interrupt() was called.
  virtual quarnel_base::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Makes the read in progress, and every later one, give 0. Safe from any thread.
  virtual void interrupt() = 0;
};

// The program's input. Nothing here waits but wait_for_room(), so a caller that must not be
// held (the thread that serves the window) writes what the terminal takes and leaves the rest
// to a thread of its own.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes what the terminal's input takes now, without waiting: the number of bytes written,
  // 0 when it is full.
  virtual quarnel_base::Result<std::size_t> write_some(std::span<const std::uint8_t> data) = 0;
  // Waits until the terminal's input has room again (true; also when the terminal has ended,
  // so that the next write reports it) or interrupt() was called (false, now and ever after).
  virtual bool wait_for_room() = 0;
  // Safe from any thread.
  virtual void interrupt() = 0;
  virtual Status flush() = 0;
};

// The started program. It is reaped by wait() and by nothing else; signals sent after that
// reach nothing (they never go to a process id that may by then name another program).
class Child {
 public:
  virtual ~Child() = default;
  // Blocks until the program has ended, reaps it and gives its wait status.
  virtual int wait() = 0;
  // True once the program has ended, waiting up to `limit` for it; reaps nothing.
  virtual bool ended_within(std::chrono::milliseconds limit) = 0;
  // SIGHUP, the signal that ends an interactive shell (which ignores SIGTERM).
  virtual void hang_up() = 0;
  virtual void kill() = 0;
};

// The controlling side. Destroying it (with every reader and writer taken from it) closes the
// terminal: the program's session is hung up.
class Master {
 public:
  virtual ~Master() = default;
  virtual Status resize(Size size) = 0;
  virtual quarnel_base::Result<std::unique_ptr<Reader>> clone_reader() = 0;
  // Once; a second call fails.
  virtual quarnel_base::Result<std::unique_ptr<Writer>> take_writer() = 0;
};

struct Started {
  std::unique_ptr<Master> master;
  std::unique_ptr<Child> child;
};

struct StartError {
  enum class Stage {
    Open,   // the pair could not be opened
    Spawn,  // the program could not be started on it
  };
  Stage stage = Stage::Open;
  std::string text;
};

// Opens a pair of `size` and starts `command` on its terminal side as the leader of a new
// session with that terminal as its controlling terminal, its signals at their defaults and
// none blocked. Returns once the program runs (or could not be started).
quarnel_base::Result<Started, StartError> start(const Command& command, Size size);

}  // namespace quarnel_platform::pty

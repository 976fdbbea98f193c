#pragma once
// The one interactive terminal the page may hold, and the commands that act on it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::terminal {

// A live shell on a pseudo-terminal; empty until sessions can be opened.
struct PtySession {};

// Managed by the shell; starts with an empty slot. The mutex is the only lock of the terminal.
struct TerminalState {
  std::mutex mu;
  std::optional<PtySession> session;
  // Set when a failure escapes while a command holds the lock; every command then refuses.
  bool poisoned = false;
};

using CommandResult = quarnel_base::Result<quarnel_base::Json>;

CommandResult pty_write(TerminalState& state, const std::vector<std::uint8_t>& data);
CommandResult pty_resize(TerminalState& state, std::uint16_t rows, std::uint16_t cols);
CommandResult pty_close(TerminalState& state);

}  // namespace quarnel_desk::terminal

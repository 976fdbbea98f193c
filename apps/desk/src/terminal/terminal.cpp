#include "desk/src/terminal/terminal.hpp"

#include <string>

namespace quarnel_desk::terminal {

using quarnel_base::Err;
using quarnel_base::Json;

namespace {
const std::string POISONED = "terminal state poisoned";
const std::string NO_SESSION = "no active terminal session";
}  // namespace

CommandResult pty_write(TerminalState& state, const std::vector<std::uint8_t>&) {
  std::lock_guard lock(state.mu);
  if (state.poisoned) return Err{POISONED};
  if (!state.session) return Err{NO_SESSION};
  return Json(nullptr);
}

CommandResult pty_resize(TerminalState& state, std::uint16_t, std::uint16_t) {
  std::lock_guard lock(state.mu);
  if (state.poisoned) return Err{POISONED};
  if (!state.session) return Err{NO_SESSION};
  return Json(nullptr);
}

CommandResult pty_close(TerminalState& state) {
  std::lock_guard lock(state.mu);
  if (state.poisoned) return Err{POISONED};
  state.session.reset();
  return Json(nullptr);
}

}  // namespace quarnel_desk::terminal

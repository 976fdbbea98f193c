#pragma once
// Lines for standard error about failures the program goes on past, so that a broken scan or a
// watcher that stopped does not pass for a quiet workspace.
#include <string_view>

namespace quarnel_base {

// What begins every line the program writes to standard error.
inline constexpr std::string_view PROGRAM_PREFIX = "[quarnel-desk] ";

// Writes `line` and a line feed in one write, so lines from other threads never interleave.
void write_stderr_line(std::string_view line);

// Writes the program's prefix and `message`, once per distinct message: a failure met again on
// every scan (several a second on a busy workspace) is said once. True when it was written.
bool warn_once(std::string_view message);

}  // namespace quarnel_base

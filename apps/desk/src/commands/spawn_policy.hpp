#pragma once
// Which programs the commands may start, and how a command reads what its child printed.
// The only programs the back end starts on the user's behalf are the family's own tools;
// anything else named by configuration is refused before a process exists.
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace quarnel_desk::commands::spawn_policy {

struct PolicyError {
  enum class Kind { SpawnDenied };
  Kind kind = Kind::SpawnDenied;
  std::string program;  // as it was asked for, unchanged
  std::string message() const { return "spawn denied: " + program; }
};

// Allowed when the program's file name (its last path component; the whole text when it has
// none or it is not UTF-8) is exactly "quarnel" or "quarnel-bridge". The folder is not
// looked at: the bridge may live anywhere.
std::optional<PolicyError> ensure_spawn_allowed(std::string_view program);

// A child's output as a command shows it: UTF-8 with invalid sequences replaced, white space
// trimmed at both ends.
std::string output_text(std::string_view bytes);
// The same for an output cut to its head and tail (`cut` from the run): the two parts with a
// line between them that says how many bytes were left out. No character is cut in half; its
// bytes count as left out.
std::string output_text(std::string_view bytes, const quarnel_platform::process::Cut& cut);

}  // namespace quarnel_desk::commands::spawn_policy

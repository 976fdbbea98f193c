#include "desk/src/commands/spawn_policy.hpp"

#include <filesystem>

#include "quarnel-base/text.hpp"

namespace quarnel_desk::commands::spawn_policy {

std::optional<PolicyError> ensure_spawn_allowed(std::string_view program) {
  // Slashes at the end close the last component, they do not start an empty one.
  std::string_view path = program;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string name = std::filesystem::path(path).filename().native();
  const std::string_view checked =
      name.empty() || !quarnel_base::is_valid_utf8(name) ? program : std::string_view(name);
  if (checked == "quarnel" || checked == "quarnel-bridge") return std::nullopt;
  return PolicyError{PolicyError::Kind::SpawnDenied, std::string(program)};
}

std::string output_text(std::string_view bytes) {
  const std::string text = quarnel_base::lossy_utf8(bytes);
  return std::string(quarnel_base::trim(text));
}

}  // namespace quarnel_desk::commands::spawn_policy

/*
 * Decides whether a program may be spawned from its last path component alone, and turns a child's
 * raw output into trimmed, lossy UTF-8 text. For an output cut to its head and tail, the cut is
 * widened on both sides until no UTF-8 character is split. The bytes of any split character are
 * added to the left-out count shown in the marker line.
 */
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

std::string output_text(std::string_view bytes, const quarnel_platform::process::Cut& cut) {
  // With nothing left out, or a cut past the end, the plain conversion is used.
  if (cut.left_out == 0 || cut.at > bytes.size()) return output_text(bytes);
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t head_end = cut.at;
  // Back to the start of the last character when its bytes do not all lie in the head.
  std::size_t lead = head_end;
  while (lead > 0 && head_end - lead < 4 && continuation(bytes[lead - 1])) --lead;
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(bytes[lead - 1]);
    // The character's length is read from its lead byte. 0xE2 gives 3, but only 2 bytes lie in the
    // head, so head_end moves back to 2.
    const std::size_t len = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (head_end - (lead - 1) < len) head_end = lead - 1;
  }
  std::size_t tail_start = cut.at;
  // Up to three continuation bytes at the start of the tail are skipped. In the same example, 0xAC
  // is skipped and the tail begins at 5.
  while (tail_start < bytes.size() && tail_start - cut.at < 3 && continuation(bytes[tail_start]))
    ++tail_start;
  // In that example, 1 + 2 + 1 gives the 4 bytes left out.
  const std::uint64_t left_out = cut.left_out + (cut.at - head_end) + (tail_start - cut.at);
  std::string joined(bytes.substr(0, head_end));
  joined += "\n[... " + std::to_string(left_out) + " bytes left out ...]\n";
  joined += bytes.substr(tail_start);
  // Trimming the joined text strips spaces only before the head and after the tail. The marker's
  // own newlines survive.
  return output_text(joined);
}

}  // namespace quarnel_desk::commands::spawn_policy

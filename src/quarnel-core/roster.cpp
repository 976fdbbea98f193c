/*
 * Looks up the roster's fixed tables: role ids and older names to short codes, backend names to
 * providers, and providers to per-million-token prices. It also formats an uptime given in
 * seconds, and turns a project folder into a slug by resolving the folder and then replacing
 * spaces, dots, slashes and underscores with dashes.
 */
#include "quarnel-core/roster.hpp"

#include <cstdio>

#include "quarnel-base/text.hpp"

namespace quarnel_core::roster {

std::optional<std::string_view> map_short(std::string_view name) {
  // Role ids are tried first, then older names. A short code is in neither table, so "CEO" gives
  // nullopt.
  for (const auto& r : ROSTER)
    if (r.id == name) return r.short_code;
  for (const auto& a : ROLE_ALIASES)
    if (a.name == name) return a.short_code;
  return std::nullopt;
}

std::string_view backend_provider(std::string_view b) {
  if (b == "claude" || b == "claude-p") return "claude";
  if (b == "codex" || b == "openai") return "codex";
  if (b == "kimi" || b == "kimi-cli") return "kimi";
  if (b == "glm" || b == "glm-api") return "glm";
  if (b == "deepseek" || b == "deepseek-api") return "deepseek";
  if (b == "minimax" || b == "minimax-api") return "minimax";
  return UNKNOWN_PROVIDER;
}

std::pair<double, double> rate(std::string_view provider) {
  for (const auto& p : PROVIDERS)
    if (p.name == provider) return {p.input_price, p.output_price};
  return {0, 0};
}

std::string format_uptime(std::int64_t s) {
  if (s <= 0) return "-";
  // Under an hour only whole minutes show, rounded down: 3599 gives 59m.
  if (s < 3600) return std::to_string(s / 60) + "m";
  char mm[8];
  // Minutes are padded to two digits, so 3725 seconds gives 1h02m.
  std::snprintf(mm, sizeof mm, "%02d", static_cast<int>((s % 3600) / 60));
  return std::to_string(s / 3600) + "h" + mm + "m";
}

std::string project_slug(const std::filesystem::path& project_dir) {
  std::error_code ec;
  // When the path cannot be resolved, for example because it does not exist, it is used as given,
  // so a relative path stays relative.
  std::filesystem::path p = std::filesystem::canonical(project_dir, ec);
  if (ec) p = project_dir;
  std::string s = quarnel_base::path_display(p);
  for (char& c : s)
    if (c == ' ' || c == '.' || c == '/' || c == '_') c = '-';
  return s;
}

}  // namespace quarnel_core::roster

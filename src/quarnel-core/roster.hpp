#pragma once
// The team's fixed vocabulary: roles, short codes, older names, providers and prices.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel_core::roster {

struct Role {
  std::string_view id;
  std::string_view short_code;
};
inline constexpr std::array<Role, 17> ROSTER{{
    {"A1_CEO", "CEO"},
    {"A2_COO", "COO"},
    {"A3_CAO", "CAO"},
    {"A4_CQO", "CQO"},
    {"A6_CTO", "CTO"},
    {"A5_CHR", "CHR"},
    {"B1_PM_1", "B11"},
    {"B2_Architect_1", "B21"},
    {"B2_Architect_2", "B22"},
    {"C1_Engineer_1", "C11"},
    {"C1_Engineer_2", "C12"},
    {"C1_Engineer_3", "C13"},
    {"C2_Code_Reviewer_1", "C21"},
    {"C2_Code_Reviewer_2", "C22"},
    {"D1_Validator_1", "D11"},
    {"D2_Fact_Extractor_1", "D21"},
    {"D3_Fact_Director_1", "D31"},
}};

struct Alias {
  std::string_view name;
  std::string_view short_code;
};
inline constexpr std::array<Alias, 18> ROLE_ALIASES{{
    {"D1_PM", "B11"},
    {"D2_Architect", "B21"},
    {"D3_Validator", "D11"},
    {"D4_Office_Extractor", "D21"},
    {"D5_Office_Director", "D31"},
    {"B1_Lane1_Impl", "C11"},
    {"C1_Lane2_Impl", "C12"},
    {"B2_Lane1_Reviewer", "C21"},
    {"C2_Lane2_Reviewer", "C22"},
    {"Code-Reviewer-1", "C21"},
    {"Code-Reviewer-2", "C22"},
    {"Engineer-1", "C11"},
    {"engineer-1", "C11"},
    {"Engineer-2", "C12"},
    {"engineer-2", "C12"},
    {"Engineer-3", "C13"},
    {"engineer-3", "C13"},
    {"engineering", "C11"},
}};

struct Provider {
  std::string_view name;
  double input_price;   // USD per 1,000,000 tokens
  double output_price;  // USD per 1,000,000 tokens
};
inline constexpr std::array<Provider, 6> PROVIDERS{{
    {"claude", 3, 15},
    {"codex", 1.25, 10},
    {"kimi", 0.15, 2.5},
    {"glm", 0.1, 1.5},
    {"deepseek", 0.05, 0.5},
    {"minimax", 0.08, 1},
}};
inline constexpr std::string_view UNKNOWN_PROVIDER = "unknown";

// Role id or older name to short code; exact and case-sensitive, short codes not accepted.
std::optional<std::string_view> map_short(std::string_view name);
// Backend name to provider, "unknown" for anything outside the mapping.
std::string_view backend_provider(std::string_view backend);
// (input, output) price per million tokens; (0, 0) outside PROVIDERS.
std::pair<double, double> rate(std::string_view provider);
// "-", "<m>m" or "<h>h<mm>m".
std::string format_uptime(std::int64_t seconds);
// Folder name of the project's session transcripts under ~/.claude/projects.
std::string project_slug(const std::filesystem::path& project_dir);

}  // namespace quarnel_core::roster

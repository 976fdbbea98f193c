/*
 * Checks the roster lookups against their own tables and against near-miss names. It also checks
 * the backend-to-provider mapping and prices, uptime formatting at the minute and hour edges, and
 * the project slug for a missing path, a relative path and a symlink resolved through canonical.
 */
#include "quarnel-core/roster.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::roster {
namespace {

TEST(Roster, MapShortIsExactAndRefusesShortCodes) {
  for (const auto& r : ROSTER) EXPECT_EQ(map_short(r.id), r.short_code) << r.id;
  for (const auto& a : ROLE_ALIASES) EXPECT_EQ(map_short(a.name), a.short_code) << a.name;
  // Pins the table order: A6_CTO sits before A5_CHR, and map_short still finds A5_CHR by its id.
  EXPECT_EQ(ROSTER[4].id, "A6_CTO");
  EXPECT_EQ(map_short("A5_CHR"), "CHR");
  EXPECT_EQ(map_short("engineering"), "C11");
  // Each refused name differs from an accepted one by case, spacing, number or by being a short
  // code. The empty name matches nothing.
  for (const char* refused : {"", "CEO", "C11", "Engineering", "code-reviewer-1", "engineer-4", "A1_CEO ",
                              "D3_Fact_Director_2", "a1_ceo"})
    EXPECT_EQ(map_short(refused), std::nullopt) << refused;
}

TEST(Roster, BackendsProvidersAndPrices) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude", "claude"},         {"claude-p", "claude"}, {"openai", "codex"},
      {"codex", "codex"},           {"kimi-cli", "kimi"},   {"glm-api", "glm"},
      {"deepseek-api", "deepseek"}, {"minimax", "minimax"}, {"claude-code", "unknown"},
      {"glm-4", "unknown"},         {"", "unknown"},        {"Claude", "unknown"},
      {" kimi", "unknown"},
  };
  for (auto [backend, provider] : cases) EXPECT_EQ(backend_provider(backend), provider) << backend;
  EXPECT_EQ(rate("minimax"), std::make_pair(0.08, 1.0));
  EXPECT_EQ(rate("claude"), std::make_pair(3.0, 15.0));
  EXPECT_EQ(rate("unknown"), std::make_pair(0.0, 0.0));
  EXPECT_EQ(rate(""), std::make_pair(0.0, 0.0));
}

TEST(Roster, FormatUptime) {
  // Edges: 59 seconds rounds down to 0m, 3600 is the first hour form, and 90000 shows hours past a
  // day as 25h00m.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "-"},     {0, "-"},        {1, "0m"},       {59, "0m"},        {60, "1m"},
      {3599, "59m"}, {3600, "1h00m"}, {3725, "1h02m"}, {90000, "25h00m"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(format_uptime(secs), text) << secs;
}

TEST(Roster, ProjectSlug) {
  EXPECT_EQ(project_slug("/no/such/dir/my_app.beta v2"), "-no-such-dir-my-app-beta-v2");
  // A path that does not exist is used unchanged, not made absolute.
  EXPECT_EQ(project_slug("rel/x.y"), "rel-x-y");
  const quarnel_base::testing::TempDir dir("quarnel slug_test");
  const auto tmp = dir / "project.d";
  std::filesystem::create_directories(tmp);
  const auto link = dir / "link";
  // The slug follows the link: canonical resolves it to project.d, so the expected text is built
  // from the resolved path with the same replacements.
  std::filesystem::create_directory_symlink(tmp, link);
  std::string want = std::filesystem::canonical(tmp).string();
  for (char& c : want)
    if (c == ' ' || c == '.' || c == '/' || c == '_') c = '-';
  EXPECT_EQ(project_slug(link), want);
}

}  // namespace
}  // namespace quarnel_core::roster

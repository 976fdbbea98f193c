#pragma once
// The system's whole refresh policy: a source runs again only when a snapshot is asked for
// and its cached value is at least this old.
#include <array>
#include <chrono>
#include <string_view>

namespace quarnel_core::cache_keys {

struct CachedKey {
  std::string_view key;
  std::chrono::seconds ttl;
};
inline constexpr CachedKey QUOTA{"quota", std::chrono::seconds(60)};
inline constexpr CachedKey CODEX_LIVE{"codex_live", std::chrono::seconds(60)};
inline constexpr CachedKey KIMI_BAL{"kimi_bal", std::chrono::seconds(60)};
inline constexpr CachedKey GOVERNANCE{"governance", std::chrono::seconds(30)};
inline constexpr CachedKey TASKS{"tasks", std::chrono::seconds(3)};
inline constexpr CachedKey BUS{"bus", std::chrono::seconds(15)};
inline constexpr CachedKey SPRINT{"sprint", std::chrono::seconds(30)};
inline constexpr CachedKey GIT{"git", std::chrono::seconds(30)};
inline constexpr CachedKey TOKENS{"tokens", std::chrono::seconds(15)};
inline constexpr CachedKey BACKEND_POLICY{"backend_policy", std::chrono::seconds(10)};
inline constexpr std::array<CachedKey, 10> CACHED_KEYS{
    QUOTA, CODEX_LIVE, KIMI_BAL, GOVERNANCE, TASKS, BUS, SPRINT, GIT, TOKENS, BACKEND_POLICY};

}  // namespace quarnel_core::cache_keys

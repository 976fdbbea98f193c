#include "quarnel-core/cache.hpp"

namespace quarnel_core::cache {

Cache::Cache() : Cache([] { return std::chrono::steady_clock::now(); }) {}
Cache::Cache(Clock clock) : clock_(std::move(clock)) {}

std::optional<Json> Cache::get(std::string_view key, std::chrono::nanoseconds ttl) const {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::nullopt;
  try {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    if (clock_() - it->second.stored >= ttl) return std::nullopt;
    return it->second.value;
  } catch (...) {
    poisoned_ = true;
    return std::nullopt;
  }
}

void Cache::put(std::string_view key, Json value) {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  try {
    Entry e{clock_(), std::move(value)};
    map_.insert_or_assign(std::string(key), std::move(e));
  } catch (...) {
    poisoned_ = true;
  }
}

std::optional<std::int64_t> Cache::age(std::string_view key) const {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::nullopt;
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second.stored).count();
}

}  // namespace quarnel_core::cache

#include "quarnel-core/cache.hpp"

#include <new>

namespace quarnel_core::cache {

Cache::Cache() : Cache([] { return std::chrono::steady_clock::now(); }) {}
Cache::Cache(Clock clock) : clock_(std::move(clock)) {}

// Only allocations can fail here, and a single insert into an unordered_map leaves the map as
// it was when one does: a failure costs this one call and nothing after it.

std::optional<Json> Cache::get(std::string_view key, std::chrono::nanoseconds ttl) const {
  std::lock_guard lock(mu_);
  try {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    if (clock_() - it->second.stored >= ttl) return std::nullopt;
    return it->second.value;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // a miss: the caller computes the value afresh
  }
}

void Cache::put(std::string_view key, Json value) {
  std::lock_guard lock(mu_);
  try {
    Entry e{clock_(), std::move(value)};
    map_.insert_or_assign(std::string(key), std::move(e));
  } catch (const std::bad_alloc&) {
    // The value is dropped: the next lookup misses and its caller computes the value again.
  }
}

std::optional<std::int64_t> Cache::age(std::string_view key) const {
  std::lock_guard lock(mu_);
  try {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second.stored).count();
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // read as no entry, like a miss
  }
}

}  // namespace quarnel_core::cache

#pragma once
// Last result of each slow source, with the time-to-live chosen by each caller at lookup.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarnel-base/json.hpp"

namespace quarnel_core::cache {

using quarnel_base::Json;

class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Cache();
  // Tests drive time through their own monotonic clock.
  explicit Cache(Clock clock);

  // A copy of the value when its entry is strictly younger than ttl.
  std::optional<Json> get(std::string_view key, std::chrono::nanoseconds ttl) const;
  void put(std::string_view key, Json value);
  // Whole seconds since the entry was stored.
  std::optional<std::int64_t> age(std::string_view key) const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    Json value;
  };
  Clock clock_;
  mutable std::mutex mu_;
  // Set when an operation failed while holding the lock: the cache then stays empty-looking.
  mutable bool poisoned_ = false;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace quarnel_core::cache

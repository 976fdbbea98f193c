#pragma once
// Probe results shared by snapshots that each read their files afresh (the watcher's pushes):
// a value is kept for its key's time-to-live, and a probe already running for a key is
// awaited instead of being started again, so a busy workspace cannot pile up bridge programs
// and outside requests while they run.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quarnel-base/json.hpp"
#include "quarnel-core/cache.hpp"

namespace quarnel_core::probe_cache {

using quarnel_base::Json;

class ProbeCache {
 public:
  ProbeCache();
  // Tests drive time through their own clock.
  explicit ProbeCache(cache::Cache::Clock clock);

  // The value under key when it is younger than ttl (a ready future); else the run already
  // under way for key; else probe, started on a thread of its own, whose value is stored when
  // it ends. A probe that throws stores nothing and passes its exception to every waiter.
  std::future<Json> get(const std::string& key, std::chrono::seconds ttl, std::function<Json()> probe);

  // The stored values, with their ages.
  const cache::Cache& values() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarnel_core::probe_cache

#include "quarnel-core/probe_cache.hpp"

#include <exception>
#include <utility>

#include "quarnel-core/probe_run.hpp"

namespace quarnel_core::probe_cache {

struct ProbeCache::State {
  explicit State(cache::Cache::Clock clock) : values(std::move(clock)) {}
  cache::Cache values;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_future<Json>> running;
};

ProbeCache::ProbeCache() : ProbeCache([] { return std::chrono::steady_clock::now(); }) {}
ProbeCache::ProbeCache(cache::Cache::Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}

const cache::Cache& ProbeCache::values() const { return state_->values; }

std::future<Json> ProbeCache::get(const std::string& key, std::chrono::seconds ttl,
                                  std::function<Json()> probe) {
  auto waiter = [](std::shared_future<Json> f) {
    return std::async(std::launch::deferred, [f] { return f.get(); });
  };
  std::lock_guard lock(state_->mu);
  if (auto hit = state_->values.get(key, ttl)) return probe_run::ready(std::move(*hit));
  if (auto it = state_->running.find(key); it != state_->running.end()) return waiter(it->second);

  auto done = std::make_shared<std::promise<Json>>();
  state_->running.emplace(key, done->get_future().share());
  // The caller that starts a run owns its thread (the returned future joins it); the others
  // wait on the shared result. The value is stored and the run forgotten in one step, so a
  // lookup meanwhile sees one or the other. Without a thread the probe runs when its starter
  // waits, and the others wait with it.
  return probe_run::start(std::move(probe),
                          [st = state_, key, done](const Json* value, std::exception_ptr thrown) {
                            {
                              std::lock_guard lock(st->mu);
                              if (value) st->values.put(key, *value);
                              st->running.erase(key);
                            }
                            if (value)
                              done->set_value(*value);
                            else
                              done->set_exception(thrown);
                          });
}

}  // namespace quarnel_core::probe_cache

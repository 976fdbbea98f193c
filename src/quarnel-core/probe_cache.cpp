#include "quarnel-core/probe_cache.hpp"

#include <exception>
#include <system_error>
#include <utility>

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
  if (auto hit = state_->values.get(key, ttl)) {
    std::promise<Json> ready;
    ready.set_value(std::move(*hit));
    return ready.get_future();
  }
  if (auto it = state_->running.find(key); it != state_->running.end()) return waiter(it->second);

  auto done = std::make_shared<std::promise<Json>>();
  state_->running.emplace(key, done->get_future().share());
  // The caller that starts a run owns its thread (the returned future joins it); the others
  // wait on the shared result. The value is stored and the run forgotten in one step, so a
  // lookup meanwhile sees one or the other.
  auto run = [st = state_, key, probe = std::move(probe), done]() -> Json {
    try {
      Json value = probe();
      {
        std::lock_guard lock(st->mu);
        st->values.put(key, value);
        st->running.erase(key);
      }
      done->set_value(value);
      return value;
    } catch (...) {
      {
        std::lock_guard lock(st->mu);
        st->running.erase(key);
      }
      done->set_exception(std::current_exception());
      throw;
    }
  };
  try {
    return std::async(std::launch::async, run);
  } catch (const std::system_error&) {
    // No thread to be had: the probe runs when its starter waits, and the others wait with it.
    return std::async(std::launch::deferred, std::move(run));
  }
}

}  // namespace quarnel_core::probe_cache

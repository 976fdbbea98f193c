#pragma once
// The road of one snapshot: status-line base, cached sources and probes, merge.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-core/cache.hpp"
#include "quarnel-core/core_config.hpp"
#include "quarnel-core/log_activity.hpp"
#include "quarnel-core/probe_cache.hpp"

namespace quarnel_core::aggregator {

using quarnel_base::Json;

using Source = std::function<Json()>;

// The cached value when it is younger than ttl; otherwise runs source and stores its value.
Json cached_sync(cache::Cache& cache, std::string_view key, std::chrono::seconds ttl, const Source& source);

// The asynchronous twin, for the probes (blocking functions that may take seconds) and the
// file sources that run beside the others (git, tokens, bus). The lookup happens at the call,
// which is where the caller starts waiting: on a hit the probe never starts and the future is
// ready; on a miss the probe runs on a thread of its own and its value is stored when it ends.
// The cache lock is not held while the probe runs.
std::future<Json> cached_async(std::shared_ptr<cache::Cache> cache, std::string key, std::chrono::seconds ttl,
                               Source probe);

// Every source the snapshot reads. An empty function is a source not available in this
// build: it yields null without touching the cache, and the merge reads null as missing. The
// probes and the git, token and event sources run on threads of their own, beside the rest.
struct Sources {
  using FileSource = std::function<Json(const std::filesystem::path& project_dir)>;
  using Probe = std::function<Json(std::shared_ptr<const CoreConfig>)>;

  FileSource statusline;
  Probe quota;
  Probe codex_live;
  Probe kimi_bal;
  Probe governance;
  FileSource tasks;
  FileSource bus;
  FileSource sprint;
  FileSource git;
  FileSource tokens;
  std::function<log_activity::LogActivity(const std::filesystem::path& project_dir)> log_activity;
  FileSource backend_policy;
};

// The sources of this build.
const Sources& default_sources();

// The snapshot document; never fails (a status-line failure is that source's error object).
Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache);
Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache,
                   const Sources& sources);
// The same with the four probes taken from `probes` instead of `cache` (the watcher's pushes
// read their files afresh but share the probes); the quota age is then that of `probes`.
Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache,
                   std::shared_ptr<probe_cache::ProbeCache> probes);
Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache,
                   const Sources& sources, std::shared_ptr<probe_cache::ProbeCache> probes);

}  // namespace quarnel_core::aggregator

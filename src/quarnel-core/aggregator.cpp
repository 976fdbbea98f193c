#include "quarnel-core/aggregator.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "quarnel-base/warn.hpp"
#include "quarnel-core/cache_keys.hpp"
#include "quarnel-core/merge.hpp"
#include "quarnel-core/probe_run.hpp"
#include "quarnel-core/sources/backend_policy.hpp"
#include "quarnel-core/sources/bridge.hpp"
#include "quarnel-core/sources/codex_ws.hpp"
#include "quarnel-core/sources/error.hpp"
#include "quarnel-core/sources/events.hpp"
#include "quarnel-core/sources/git.hpp"
#include "quarnel-core/sources/governance.hpp"
#include "quarnel-core/sources/kimi.hpp"
#include "quarnel-core/sources/state_md.hpp"
#include "quarnel-core/sources/statusline.hpp"
#include "quarnel-core/sources/tasks.hpp"
#include "quarnel-core/sources/tokens.hpp"

namespace quarnel_core::aggregator {

using namespace cache_keys;

// A write that no notification shows reaches the task scan within this long; the snapshot's
// answer for the tasks lives no shorter, so a fresh one holds it.
static_assert(sources::tasks::LOOK_AT_EVERY_FILE_WITHIN <= TASKS.ttl);
// git's answer given again lags the clock no more than the snapshot's cached answer may.
static_assert(sources::git::REUSE_WITHIN <= GIT.ttl);
// The same for the token scan's whole read of each file.
static_assert(sources::tokens::READ_EVERY_FILE_WHOLE_WITHIN <= TOKENS.ttl);

Json cached_sync(cache::Cache& cache, std::string_view key, std::chrono::seconds ttl, const Source& source) {
  if (auto hit = cache.get(key, ttl)) return std::move(*hit);
  Json value = source();
  cache.put(key, value);
  return value;
}

std::future<Json> cached_async(std::shared_ptr<cache::Cache> cache, std::string key, std::chrono::seconds ttl,
                               Source probe) {
  if (auto hit = cache->get(key, ttl)) return probe_run::ready(std::move(*hit));
  return probe_run::start(std::move(probe),
                          [cache, key = std::move(key)](const Json* value, std::exception_ptr) {
                            if (value) cache->put(key, *value);
                          });
}

namespace {

// Sources answer their failures as values; should one throw all the same, the snapshot still
// stands, with that source read as what `on_throw` makes of the reason.
template <class F, class OnThrow>
auto guarded(std::string_view key, F&& f, OnThrow&& on_throw) -> decltype(f()) {
  std::string why = "unknown failure";
  try {
    return f();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  quarnel_base::warn_once("source " + std::string(key) + " failed: " + why);
  return on_throw(std::move(why));
}

// A file source that throws reads as missing.
template <class F>
auto guarded(std::string_view key, F&& f) -> decltype(f()) {
  return guarded(key, std::forward<F>(f), [](std::string) -> decltype(f()) { return {}; });
}

}  // namespace

const Sources& default_sources() {
  static const Sources s = [] {
    Sources d;
    d.statusline = sources::statusline::load;
    d.codex_live = sources::codex_ws::probe;
    d.kimi_bal = sources::kimi::probe;
    d.tasks = sources::tasks::scan;
    d.bus = sources::events::scan;
    d.sprint = sources::state_md::load;
    d.git = sources::git::info;
    d.tokens = sources::tokens::scan;
    d.log_activity = [](const std::filesystem::path& dir) { return log_activity::build_log_activity(dir); };
    d.backend_policy = sources::backend_policy::load;
    d.quota = sources::bridge::probe;
    d.governance = sources::governance::probe;
    return d;
  }();
  return s;
}

Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache) {
  return load_extended(std::move(config), std::move(cache), default_sources());
}

Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache,
                   const Sources& sources) {
  return load_extended(std::move(config), std::move(cache), sources, nullptr);
}

Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache,
                   std::shared_ptr<probe_cache::ProbeCache> probes) {
  return load_extended(std::move(config), std::move(cache), default_sources(), std::move(probes));
}

Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache,
                   const Sources& sources, std::shared_ptr<probe_cache::ProbeCache> probes) {
  const std::filesystem::path& dir = config->project_dir;

  Json status = sources.statusline ? guarded("statusline", [&] { return sources.statusline(dir); }) : Json();
  if (status.is_object() && status.contains("error")) return status;

  auto start_probe = [&](const CachedKey& k, const Sources::Probe& probe) -> std::future<Json> {
    if (!probe) return {};
    // A probe that throws has failed, as one that answers with its error does: a bridge report
    // that is null is the bridge's, not a missing one.
    Source run = [config, probe, key = k.key] {
      return guarded(
          key, [&] { return probe(config); }, sources::error_object);
    };
    if (probes) return probes->get(std::string(k.key), k.ttl, std::move(run));
    return cached_async(cache, std::string(k.key), k.ttl, std::move(run));
  };
  std::future<Json> quota = start_probe(QUOTA, sources.quota);
  std::future<Json> codex_live = start_probe(CODEX_LIVE, sources.codex_live);
  std::future<Json> kimi_bal = start_probe(KIMI_BAL, sources.kimi_bal);
  std::future<Json> governance = start_probe(GOVERNANCE, sources.governance);

  // The slow file sources run beside the probes and the task scan, each on files or programs
  // of its own: git mostly waits on its child programs, the token and event scans read their
  // logs. The snapshot then costs about its slowest source, not their sum.
  auto start_file = [&](const CachedKey& k, const Sources::FileSource& source) -> std::future<Json> {
    if (!source) return {};
    return cached_async(cache, std::string(k.key), k.ttl, [config, source, key = k.key] {
      return guarded(key, [&] { return source(config->project_dir); });
    });
  };
  std::future<Json> git_f = start_file(GIT, sources.git);
  std::future<Json> tokens_f = start_file(TOKENS, sources.tokens);
  std::future<Json> bus_f = start_file(BUS, sources.bus);

  auto read = [&](const CachedKey& k, const Sources::FileSource& source) -> Json {
    if (!source) return Json();
    return cached_sync(*cache, k.key, k.ttl, [&] { return guarded(k.key, [&] { return source(dir); }); });
  };
  Json tasks = read(TASKS, sources.tasks);
  Json sprint = read(SPRINT, sources.sprint);

  // A probe left out answers nothing at all.
  auto await = [](std::future<Json>& f) { return f.valid() ? std::optional<Json>(f.get()) : std::nullopt; };
  std::optional<Json> quota_v = await(quota);
  Json codex_v = await(codex_live).value_or(Json());
  Json kimi_v = await(kimi_bal).value_or(Json());
  std::optional<Json> governance_v = await(governance);
  Json bus = await(bus_f).value_or(Json());
  Json git = await(git_f).value_or(Json());
  Json tokens = await(tokens_f).value_or(Json());

  log_activity::LogActivity activity;
  if (sources.log_activity) activity = guarded("log_activity", [&] { return sources.log_activity(dir); });

  Json policy = read(BACKEND_POLICY, sources.backend_policy);

  // The quota's age is that of the value the probe answered from, wherever it is kept.
  const cache::Cache& stored = probes ? probes->values() : *cache;

  return merge::merge(merge::MergeInputs{.status = std::move(status),
                                         .quota = std::move(quota_v),
                                         .quota_age_sec = stored.age(QUOTA.key),
                                         .codex_live = std::move(codex_v),
                                         .kimi_bal = std::move(kimi_v),
                                         .governance = std::move(governance_v),
                                         .tasks = std::move(tasks),
                                         .bus = std::move(bus),
                                         .sprint = std::move(sprint),
                                         .git = std::move(git),
                                         .tokens = std::move(tokens),
                                         .backend_policy = std::move(policy),
                                         .log_activity = std::move(activity)});
}

}  // namespace quarnel_core::aggregator

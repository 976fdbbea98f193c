#pragma once
// The bridge runs the commands start, and how many run at once. A tier badge asks for its main
// line's report, which costs the bridge a read of every task record, and the badges of one line
// ask for the same report; the backend-health strip asks for the key probe, and every call of
// it wants the same probe. So identical requests in flight share one bridge run, whose report
// answers them all, and only a few bridges run at once: the other requests wait their turn, in
// the order they were first made, without holding a thread while they wait.
//
// The tier lookups and the key probe keep lanes of their own. A tier run has no time limit, so
// a hung bridge holds its place for good; the probe's time limit always frees its lane, and the
// strip never waits behind the badges.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/src/backend_health/backend_health.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::commands {

// Held by a shared pointer: the runs it starts keep it alive.
template <class Value>
class BridgeRuns : public std::enable_shared_from_this<BridgeRuns<Value>> {
 public:
  using Report = quarnel_base::Result<Value>;
  using Answer = std::function<void(const Report&)>;
  // Runs the bridge for one request key; blocks until it ends.
  using Run = std::function<Report(const std::string& key)>;
  // Hands work to the pool for blocking work; may throw when no thread can be had.
  using Spawn = std::function<void(std::function<void()>)>;

  // Which run a request shares: any run of its key in flight, or only one still waiting its
  // turn, so that the report comes from a run started after the request was made.
  enum class Join { InFlight, Waiting };
  struct Lane {
    std::size_t max_runs;
    Join join;
    std::string run_failed;  // the error of a run that threw, before its reason
    std::string no_thread;   // the error when no thread can be had, before its reason
  };

  explicit BridgeRuns(Lane lane) : lane_(std::move(lane)) {}
  BridgeRuns(const BridgeRuns&) = delete;
  BridgeRuns& operator=(const BridgeRuns&) = delete;

  // Answers once, on the thread of the run that made the report (or on this one when the run
  // could not be handed over).
  void request(const std::string& key, Run run, const Spawn& spawn, Answer answer);

 private:
  struct Entry {
    std::string key;
    Run run;
    std::vector<Answer> answers;
  };
  using EntryPtr = std::shared_ptr<Entry>;
  // Starts runs while fewer than max_runs run and requests wait.
  void pump(const Spawn& spawn);
  void finish(const EntryPtr& entry, const Report& report, const Spawn& spawn);

  std::mutex mu_;
  std::map<std::string, EntryPtr> joinable_;  // per key, the entry a new request joins
  std::deque<EntryPtr> waiting_;
  std::size_t running_ = 0;
  Lane lane_;
};

// The main lines' tier reports: a request joins any lookup of its line in flight.
class TierLookups : public BridgeRuns<quarnel_base::Json> {
 public:
  static constexpr std::size_t MAX_RUNS = 4;
  explicit TierLookups(std::size_t max_runs = MAX_RUNS);
};

// The bridge's key probe, one at a time. A call joins only a probe still waiting its turn: the
// user who asks again after putting a key right is shown a probe made after asking.
class KeyProbes : public BridgeRuns<backend_health::ProbeRun> {
 public:
  static constexpr std::size_t MAX_RUNS = 1;
  explicit KeyProbes(std::size_t max_runs = MAX_RUNS);
  // The key every request of the probe is made under: they all ask for the same report.
  static constexpr const char* KEY = "probe-api-keys";
};

extern template class BridgeRuns<quarnel_base::Json>;
extern template class BridgeRuns<backend_health::ProbeRun>;

}  // namespace quarnel_desk::commands

#pragma once
// The main lines' tier reports being asked for. Every tier badge on the page asks for its
// report, and each report costs the bridge a read of every task record; the badges of one main
// line ask for the same report. So identical requests in flight share one bridge run, whose
// report answers them all, and only a few bridges run at once: the other main lines wait their
// turn, in the order they were first asked for, without holding a thread while they wait.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::commands {

// Held by a shared pointer: the runs it starts keep it alive.
class TierLookups : public std::enable_shared_from_this<TierLookups> {
 public:
  using Report = quarnel_base::Result<quarnel_base::Json>;
  using Answer = std::function<void(const Report&)>;
  // Runs the bridge for one clean main-line id; blocks until it ends.
  using Run = std::function<Report(const std::string& id)>;
  // Hands work to the pool for blocking work; may throw when no thread can be had.
  using Spawn = std::function<void(std::function<void()>)>;

  static constexpr std::size_t MAX_RUNS = 4;

  explicit TierLookups(std::size_t max_runs = MAX_RUNS) : max_runs_(max_runs) {}
  TierLookups(const TierLookups&) = delete;
  TierLookups& operator=(const TierLookups&) = delete;

  // Answers once, on the thread of the run that made the report (or on this one when the run
  // could not be handed over). A request for an id already waiting or running joins it.
  void request(const std::string& id, Run run, const Spawn& spawn, Answer answer);

 private:
  struct Entry {
    Run run;
    std::vector<Answer> answers;
  };
  // Starts runs while fewer than max_runs_ run and ids wait.
  void pump(const Spawn& spawn);
  void finish(const std::string& id, const Report& report, const Spawn& spawn);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // waiting or running
  std::deque<std::string> waiting_;
  std::size_t running_ = 0;
  std::size_t max_runs_;
};

}  // namespace quarnel_desk::commands

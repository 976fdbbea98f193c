#include "desk/src/commands/bridge_runs.hpp"

#include <exception>
#include <utility>

namespace quarnel_desk::commands {

template <class Value>
void BridgeRuns<Value>::request(const std::string& key, Run run, const Spawn& spawn, Answer answer) {
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = joinable_.try_emplace(key);
    if (!fresh) {
      it->second->answers.push_back(std::move(answer));
      return;
    }
    it->second = std::make_shared<Entry>(Entry{key, std::move(run), {}});
    it->second->answers.push_back(std::move(answer));
    waiting_.push_back(it->second);
  }
  pump(spawn);
}

template <class Value>
void BridgeRuns<Value>::pump(const Spawn& spawn) {
  for (;;) {
    EntryPtr entry;
    {
      std::lock_guard lock(mu_);
      if (running_ >= lane_.max_runs || waiting_.empty()) return;
      entry = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
      // From here on a request of this key waits for a run of its own.
      if (lane_.join == Join::Waiting) joinable_.erase(entry->key);
    }
    try {
      // The work holds what it uses: it may outlive this call's caller.
      spawn([self = this->shared_from_this(), entry, spawn] {
        Report report = quarnel_base::Err{self->lane_.run_failed};
        try {
          report = entry->run(entry->key);
        } catch (const std::exception& e) {
          report = quarnel_base::Err{self->lane_.run_failed + ": " + e.what()};
        } catch (...) {  // whatever the run threw, its askers are answered
        }
        self->finish(entry, report, spawn);
      });
    } catch (const std::exception& e) {
      finish(entry, quarnel_base::Err{lane_.no_thread + ": " + e.what()}, {});
      return;
    }
  }
}

template <class Value>
void BridgeRuns<Value>::finish(const EntryPtr& entry, const Report& report, const Spawn& spawn) {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    answers = std::move(entry->answers);
    // Asked after this point, the key starts a run of its own: its records may have changed.
    if (auto it = joinable_.find(entry->key); it != joinable_.end() && it->second == entry)
      joinable_.erase(it);
    --running_;
  }
  for (auto& answer : answers) answer(report);
  if (spawn) pump(spawn);
}

TierLookups::TierLookups(std::size_t max_runs)
    : BridgeRuns(
          {max_runs, Join::InFlight, "verify-mainline-tier run failed", "command qn_mainline_tier failed"}) {}

KeyProbes::KeyProbes(std::size_t max_runs)
    : BridgeRuns({max_runs, Join::Waiting, "command qn_backend_health failed",
                  "command qn_backend_health failed"}) {}

template class BridgeRuns<quarnel_base::Json>;
template class BridgeRuns<backend_health::ProbeRun>;

}  // namespace quarnel_desk::commands

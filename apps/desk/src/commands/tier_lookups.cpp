#include "desk/src/commands/tier_lookups.hpp"

#include <exception>
#include <utility>

namespace quarnel_desk::commands {

void TierLookups::request(const std::string& id, Run run, const Spawn& spawn, Answer answer) {
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = entries_.try_emplace(id);
    it->second.answers.push_back(std::move(answer));
    if (!fresh) return;
    it->second.run = std::move(run);
    waiting_.push_back(id);
  }
  pump(spawn);
}

void TierLookups::pump(const Spawn& spawn) {
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (running_ >= max_runs_ || waiting_.empty()) return;
      id = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
    }
    try {
      // The work holds what it uses: it may outlive this call's caller.
      spawn([self = shared_from_this(), id, spawn] {
        Run run;
        {
          std::lock_guard lock(self->mu_);
          run = self->entries_.at(id).run;
        }
        Report report = quarnel_base::Err{std::string("verify-mainline-tier run failed")};
        try {
          report = run(id);
        } catch (const std::exception& e) {
          report = quarnel_base::Err{std::string("verify-mainline-tier run failed: ") + e.what()};
        } catch (...) {  // whatever the run threw, its askers are answered
        }
        self->finish(id, report, spawn);
      });
    } catch (const std::exception& e) {
      finish(id, quarnel_base::Err{std::string("command qn_mainline_tier failed: ") + e.what()}, {});
      return;
    }
  }
}

void TierLookups::finish(const std::string& id, const Report& report, const Spawn& spawn) {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    answers = std::move(it->second.answers);
    entries_.erase(it);
    --running_;
  }
  // Asked after this point, the id starts a run of its own: its records may have changed.
  for (auto& answer : answers) answer(report);
  if (spawn) pump(spawn);
}

}  // namespace quarnel_desk::commands

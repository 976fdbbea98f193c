/*
 * Asks the caller's watch function for each of six fixed paths under the workspace state root:
 * single files non-recursively, directories recursively.
 */
#include "desk/src/watcher/watch_plan.hpp"

#include "quarnel-base/text.hpp"
#include "quarnel-base/warn.hpp"

namespace quarnel_desk::watcher {

using notifier::Mode;

const WatchTarget WATCH_TARGETS[6] = {
    {"bus/events.jsonl", Mode::NonRecursive},      {"bus/tasks", Mode::Recursive},
    {"lifecycle/status.json", Mode::NonRecursive}, {"lifecycle/rust-lm.heartbeat", Mode::NonRecursive},
    {"lifecycle/pids", Mode::Recursive},           {"logs", Mode::Recursive},
};

void watch_targets(const WatchFn& watch, const std::filesystem::path& root, const LogFn& log) {
  for (const auto& t : WATCH_TARGETS) {
    const std::filesystem::path target = root / t.relative;
    // A failed watch is logged with its path and reason, and the loop goes on to the remaining
    // targets.
    if (auto armed = watch(target, t.mode); !armed) {
      log(std::string(quarnel_base::PROGRAM_PREFIX) + "watch failed for " +
          quarnel_base::path_display(target) + ": " + armed.error());
    }
  }
}

}  // namespace quarnel_desk::watcher

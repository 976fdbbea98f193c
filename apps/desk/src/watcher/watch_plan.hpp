#pragma once
// What the watcher watches under the workspace state root. Each path is asked for whether it
// exists or not: the notifier arms one that is missing when it appears, and one that is
// removed or renamed away when it is made again.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/notifier.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::watcher {

namespace notifier = quarnel_platform::notifier;

struct WatchTarget {
  const char* relative;
  notifier::Mode mode;
};
extern const WatchTarget WATCH_TARGETS[6];

using WatchFn =
    std::function<quarnel_base::Result<quarnel_base::Done>(const std::filesystem::path&, notifier::Mode)>;
using LogFn = std::function<void(const std::string&)>;

// Asks for a watch of every target under `root`. A watch that cannot be set now is written to
// `log`; the notifier keeps it and tries it again when asked to retry its failed watches.
void watch_targets(const WatchFn& watch, const std::filesystem::path& root, const LogFn& log);

}  // namespace quarnel_desk::watcher

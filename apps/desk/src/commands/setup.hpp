#pragma once
// What runs once the shell's event loop is ready: the start-up refresh push and the watcher.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "desk/src/watcher/watcher.hpp"
#include "quarnel-base/json.hpp"

namespace quarnel_desk::commands {

struct SnapshotRefreshEvent {
  std::string reason;
  std::uint64_t emitted_at_ms = 0;
  std::optional<std::string> state_root;  // null when the root cannot be resolved

  quarnel_base::Json to_json() const;
};

void emit_snapshot_refresh(const shell::AppHandlePtr& app, std::string_view reason);
// Pushes the start-up refresh from a task and starts the watcher, which the caller owns and
// stops (nullptr when it could not start).
std::unique_ptr<watcher::FileWatcher> on_setup(const shell::AppHandlePtr& app, const AppState& state);

}  // namespace quarnel_desk::commands

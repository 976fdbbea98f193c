#pragma once
// What runs once the shell's event loop is ready: the start-up refresh push and the watcher.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "quarnel-core/util/json.hpp"

namespace quarnel_desk::commands {

inline constexpr std::string_view kSnapshotRefreshEvent = "qn:snapshot-refresh";

struct SnapshotRefreshEvent {
  std::string reason;
  std::uint64_t emitted_at_ms = 0;
  std::optional<std::string> state_root;  // null when the root cannot be resolved

  quarnel_core::Json to_json() const;
};

void emit_snapshot_refresh(const shell::AppHandlePtr& app, std::string_view reason);
// The body of the one start-up task.
void start_legacy_snapshot_refresh(shell::AppHandlePtr app);
void on_setup(const shell::AppHandlePtr& app, const AppState& state);

}  // namespace quarnel_desk::commands

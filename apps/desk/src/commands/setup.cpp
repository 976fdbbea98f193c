#include "desk/src/commands/setup.hpp"

#include "desk/src/watcher/watcher.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_desk::commands {

using quarnel_base::Json;

namespace {

constexpr std::string_view SNAPSHOT_REFRESH_EVENT = "qn:snapshot-refresh";

// The body of the one start-up task. "Legacy": the page does not listen for this event (the
// watcher's first push brings it the snapshot), yet the back end still pushes it, once.
void start_legacy_snapshot_refresh(shell::AppHandlePtr app) { emit_snapshot_refresh(app, "startup"); }

}  // namespace

Json SnapshotRefreshEvent::to_json() const {
  Json j = Json::object();
  j["reason"] = reason;
  j["emittedAtMs"] = emitted_at_ms;
  j["stateRoot"] = state_root ? Json(*state_root) : Json(nullptr);
  return j;
}

void emit_snapshot_refresh(const shell::AppHandlePtr& app, std::string_view reason) {
  SnapshotRefreshEvent ev;
  ev.reason = std::string(reason);
  // An unresolvable root is shown as null; the watcher reports why on its own.
  if (auto root = quarnel_workspace_state::workspace_state_root()) {
    ev.state_root = quarnel_base::path_display(*root);
  }
  ev.emitted_at_ms = quarnel_base::now_unix_ms();
  app->emit(SNAPSHOT_REFRESH_EVENT, ev.to_json());
}

std::unique_ptr<watcher::FileWatcher> on_setup(const shell::AppHandlePtr& app, const AppState& state) {
  app->spawn([app] { start_legacy_snapshot_refresh(app); });
  return watcher::start_file_watcher(app, state);
}

}  // namespace quarnel_desk::commands

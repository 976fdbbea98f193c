#pragma once
// The push lane: the snapshots the watcher pushes are built here, one at a time on a thread of
// their own, with one more pending at most, and with the probe cache every push shares.
#include <functional>
#include <memory>
#include <string>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "platform/runtime.hpp"
#include "quarnel-base/json.hpp"

namespace quarnel_desk::watcher {

using quarnel_platform::runtime::Deadline;

// The snapshot a push carries: built with a new empty cache, so that every file source is read
// again, and with the probe cache all pushes share, so that a probe runs at most once per its
// time-to-live however often the workspace changes. Every push is built here, so what pushes
// share is decided in this one place.
quarnel_base::Json build_push_snapshot(const AppState& state);

// Builds one push snapshot and pushes it as "qn://snapshot"; runs on the push lane.
void emit_fresh_snapshot(shell::AppHandle& app, const AppState& state);

// Builds the pushed snapshots on a thread of its own, one at a time, so they never take a
// worker from the user's commands. A request while one is being built marks one more as
// pending; it starts when the current one ends and so covers every request made since. So a
// busy workspace cannot pile rebuilds up, and a pushed snapshot is never older than one
// pushed before it.
class SnapshotLane {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Throws std::system_error when no thread can be had.
  SnapshotLane(std::function<void()> build_and_push, LogFn log);
  ~SnapshotLane();  // stops with the shell's grace when stop was not called
  SnapshotLane(const SnapshotLane&) = delete;
  SnapshotLane& operator=(const SnapshotLane&) = delete;

  void request();
  // No build starts after this; waits until the deadline for one being built. False when one
  // was still running then (its thread is let go).
  bool stop(Deadline deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
  quarnel_platform::runtime::OwnedThread thread_;
  bool stopped_ = false;
};

}  // namespace quarnel_desk::watcher

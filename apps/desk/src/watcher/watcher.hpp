#pragma once
// Pushes live events while the agents' files change under the workspace state root.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "desk/src/watcher/event_log.hpp"
#include "desk/src/watcher/payloads.hpp"
#include "platform/notifier.hpp"
#include "platform/runtime.hpp"

namespace quarnel_desk::watcher {

namespace notifier = quarnel_platform::notifier;
using quarnel_platform::runtime::Deadline;

class FileWatcher;

// Starts the watcher's own thread and its push lane and returns at once; nullptr when no
// thread could be had (nothing is ever pushed then, and nothing is reported).
std::unique_ptr<FileWatcher> start_file_watcher(shell::AppHandlePtr app, AppState state);

// The loop of the watcher's thread; fails with the reason when it cannot start, done when its
// channel closed or it was told to stop. `request_snapshot` asks for one pushed snapshot.
struct LoopControl;
quarnel_base::Result<quarnel_base::Done> run_file_watcher(const shell::AppHandlePtr& app,
                                                          const AppState& state,
                                                          std::function<void()> request_snapshot,
                                                          LoopControl* control);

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

// The running watcher: its thread and its push lane, both stopped and joined by stop.
class FileWatcher {
 public:
  // Throws std::system_error when no thread can be had.
  FileWatcher(shell::AppHandlePtr app, AppState state);
  ~FileWatcher();  // stops with the shell's grace when stop was not called
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Ends the loop (it pushes nothing more) and the lane, waiting until the deadline for both,
  // a snapshot being built included. False when something still ran then.
  bool stop(Deadline deadline);

 private:
  std::shared_ptr<LoopControl> control_;
  std::shared_ptr<SnapshotLane> lane_;
  quarnel_platform::runtime::OwnedThread thread_;
  bool stopped_ = false;
};

struct WatchTarget {
  const char* relative;
  notifier::Mode mode;
};
extern const WatchTarget WATCH_TARGETS[6];

using WatchFn =
    std::function<quarnel_base::Result<quarnel_base::Done>(const std::filesystem::path&, notifier::Mode)>;
using LogFn = std::function<void(const std::string&)>;

// The targets joined to the root, each with its ancestors inside the root (parent first, the
// root last), built once because the watches are refreshed after every notification.
struct WatchPlan {
  struct Entry {
    std::filesystem::path target;
    notifier::Mode mode;
    std::vector<std::filesystem::path> ancestors;
  };
  explicit WatchPlan(const std::filesystem::path& root);
  std::filesystem::path root;
  std::vector<Entry> entries;
};

// The failure last written for each path whose watch could not be set.
using WatchFailures = std::map<std::filesystem::path, std::string>;

// Registers the targets (or their nearest existing ancestor inside the root) not yet in
// `watched`; a failed registration is logged and left out of `watched`, so it is retried.
// With `failures`, a path's failure is logged only when it differs from the one last logged
// for it: the refresh follows every notification, and a watch that cannot be set would
// otherwise write a line each time.
void refresh_watches(const WatchFn& watch, const std::filesystem::path& root,
                     std::set<std::filesystem::path>& watched, const LogFn& log);
void refresh_watches(const WatchFn& watch, const WatchPlan& plan, std::set<std::filesystem::path>& watched,
                     const LogFn& log, WatchFailures* failures = nullptr);

// The unbounded channel between the notifier's thread and the loop.
class NotificationChannel {
 public:
  enum class Recv { Got, Timeout, Closed };
  void send(notifier::Notification n);
  void close();
  // Items sent before the close are still received.
  Recv recv_for(std::chrono::steady_clock::duration timeout, notifier::Notification& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<notifier::Notification> queue_;
  bool closed_ = false;
};

// Ends run_watcher_at from another thread: the loop returns at its next step.
struct LoopControl {
  std::atomic<bool> stop{false};
  std::shared_ptr<NotificationChannel> channel = std::make_shared<NotificationChannel>();
  void request_stop() {
    stop = true;
    channel->close();
  }
};

// Everything the loop does to the world, so its batching can be driven by tests with their
// own clock and without a notifier.
struct WatcherIo {
  WatchFn watch;
  std::function<void(std::string_view event, const quarnel_base::Json& payload)> emit;
  std::function<void()> spawn_snapshot;
  LogFn log;                                   // one line for standard error, without its line feed
  std::function<void()> retry_failed_watches;  // may be empty
};

class WatcherLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto WINDOW = std::chrono::milliseconds(120);
  static constexpr auto MAX_WAIT = std::chrono::milliseconds(500);
  static constexpr auto REARM_EVERY = std::chrono::seconds(5);

  WatcherLoop(std::filesystem::path root, WatcherIo io);

  // Takes the event log's current end, arms the watches and pushes the first snapshot.
  void start(Clock::time_point now);
  // Flushes a batch whose deadline has come and re-arms on the timer.
  void tick(Clock::time_point now);
  // How long the next wait for a notification may last.
  Clock::duration wait_budget(Clock::time_point now) const;
  void on_notification(const notifier::Notification& n, Clock::time_point now);

  const PendingChanges& pending() const { return pending_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  const std::set<std::filesystem::path>& watched() const { return watched_; }
  std::uint64_t events_offset() const { return tail_.offset(); }

 private:
  void take(const notifier::Notification& n, Clock::time_point now);
  void flush();
  void open_window(Clock::time_point now);
  void rearm(Clock::time_point now);
  // Runs one step of the loop; a failure in it is written to standard error and the loop
  // goes on, since a watcher that ended here would push nothing ever again.
  template <class F>
  void guarded(const char* what, F&& step);

  std::filesystem::path root_;
  WatcherIo io_;
  WatchPlan plan_;
  PathClassifier classifier_;
  EventLogTail tail_;
  PendingChanges pending_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point last_rearm_{};
  std::set<std::filesystem::path> watched_;
  WatchFailures watch_failures_;
};

// The loop over a real notifier at a known root, until its channel closes or `control`
// asks it to stop. `fault` goes to the notifier (tests).
quarnel_base::Result<quarnel_base::Done> run_watcher_at(const std::filesystem::path& root, WatcherIo io,
                                                        LoopControl* control = nullptr,
                                                        notifier::FaultHook fault = {});

}  // namespace quarnel_desk::watcher

#pragma once
// Pushes live events while the agents' files change under the workspace state root.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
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

namespace quarnel_desk::watcher {

namespace notifier = quarnel_platform::notifier;

// Starts the watcher's own thread and returns at once.
void start_file_watcher(shell::AppHandlePtr app, commands::AppState state);

// The watcher's loop; an error text when it cannot start, nothing when its channel closed.
std::optional<std::string> run_file_watcher(const shell::AppHandlePtr& app, commands::AppState state);

// A snapshot built with a new empty cache (so every source and probe is read again), pushed as
// "qn://snapshot" from a task of its own.
void emit_fresh_snapshot(shell::AppHandlePtr app, commands::AppState state);

struct WatchTarget {
  const char* relative;
  notifier::Mode mode;
};
extern const WatchTarget kWatchTargets[6];

using WatchFn = std::function<std::optional<std::string>(const std::filesystem::path&, notifier::Mode)>;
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

// Registers the targets (or their nearest existing ancestor inside the root) not yet in
// `watched`; a failed registration is logged and left out of `watched`, so it is retried.
void refresh_watches(const WatchFn& watch, const std::filesystem::path& root,
                     std::set<std::filesystem::path>& watched, const LogFn& log);
void refresh_watches(const WatchFn& watch, const WatchPlan& plan, std::set<std::filesystem::path>& watched,
                     const LogFn& log);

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

// Everything the loop does to the world, so its batching can be driven by tests with their
// own clock and without a notifier.
struct WatcherIo {
  WatchFn watch;
  std::function<void(std::string_view event, const quarnel_core::Json& payload)> emit;
  std::function<void()> spawn_snapshot;
  LogFn log;  // one line for standard error, without its line feed
};

class WatcherLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::milliseconds(120);
  static constexpr auto kMaxWait = std::chrono::milliseconds(500);
  static constexpr auto kRearmEvery = std::chrono::seconds(5);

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
  void flush();
  void open_window(Clock::time_point now);

  std::filesystem::path root_;
  WatcherIo io_;
  WatchPlan plan_;
  PathClassifier classifier_;
  EventLogTail tail_;
  PendingChanges pending_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point last_rearm_{};
  std::set<std::filesystem::path> watched_;
};

// The loop over a real notifier at a known root. `stop`, when given, ends it within one
// wait; the program itself never stops its watcher.
std::optional<std::string> run_watcher_at(const std::filesystem::path& root, WatcherIo io,
                                          const std::atomic<bool>* stop = nullptr);

}  // namespace quarnel_desk::watcher

#pragma once
// The watcher's loop: notifications gathered into batches, each flushed once its window of
// 120 ms has passed, as the pushes of what changed (new event-log lines, changed tasks, a
// lifecycle tick) followed by a request for one snapshot. Driven by its caller's clock, so
// tests run it without a notifier or a thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desk/src/watcher/event_log.hpp"
#include "desk/src/watcher/payloads.hpp"
#include "desk/src/watcher/watch_plan.hpp"
#include "platform/notifier.hpp"
#include "quarnel-base/json.hpp"

namespace quarnel_desk::watcher {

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
  // How often watches that failed, and a read of the log that failed, are tried again.
  static constexpr auto RETRY_EVERY = std::chrono::seconds(5);

  WatcherLoop(std::filesystem::path root, WatcherIo io);

  // Takes the event log's current end, asks for the watches and pushes the first snapshot.
  void start(Clock::time_point now);
  // Flushes a batch whose deadline has come and retries on the timer.
  void tick(Clock::time_point now);
  // How long the next wait for a notification may last.
  Clock::duration wait_budget(Clock::time_point now) const;
  void on_notification(const notifier::Notification& n, Clock::time_point now);

  const PendingChanges& pending() const { return pending_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  std::uint64_t events_offset() const { return tail_.offset(); }

 private:
  void take(const notifier::Notification& n, Clock::time_point now);
  void flush();
  void open_window(Clock::time_point now);
  void retry(Clock::time_point now);
  // Runs one step of the loop; a failure in it is written to standard error and the loop
  // goes on, since a watcher that ended here would push nothing ever again.
  template <class F>
  void guarded(const char* what, F&& step);

  std::filesystem::path root_;
  WatcherIo io_;
  PathClassifier classifier_;
  EventLogTail tail_;
  PendingChanges pending_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point last_retry_{};
};

}  // namespace quarnel_desk::watcher

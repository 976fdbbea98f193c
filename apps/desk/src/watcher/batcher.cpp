/*
 * Gathers file notifications from under the root into timed batches and pushes each batch as one
 * flush. on_notification sorts the changed paths into pending changes through the classifier, and
 * the first change opens a 120 ms window. tick runs on the caller's clock: it flushes once that
 * deadline has passed and retries failed watches and log reads every five seconds. A flush pushes
 * new event-log lines, then changed tasks, then a lifecycle tick, and ends by asking for one
 * snapshot. Each step runs inside guarded, so an exception is logged and does not end the loop.
 */
#include "desk/src/watcher/batcher.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "quarnel-base/warn.hpp"

namespace quarnel_desk::watcher {

namespace fs = std::filesystem;
using notifier::Notification;

WatcherLoop::WatcherLoop(fs::path root, WatcherIo io)
    : root_(std::move(root)), io_(std::move(io)), classifier_(root_), tail_(root_ / "bus" / "events.jsonl") {}

void WatcherLoop::start(Clock::time_point now) {
  tail_.start();
  watch_targets(io_.watch, root_, io_.log);
  io_.spawn_snapshot();
  // Clears any batch gathered earlier, so a restart never flushes changes from before it.
  pending_ = {};
  deadline_.reset();
  last_retry_ = now;
}

template <class F>
void WatcherLoop::guarded(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    io_.log(std::string(quarnel_base::PROGRAM_PREFIX) + "file watcher: " + what + " failed: " + e.what());
  } catch (...) {
    io_.log(std::string(quarnel_base::PROGRAM_PREFIX) + "file watcher: " + what + " failed");
  }
}

void WatcherLoop::tick(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    // The deadline is cleared before flushing, so a flush that throws still closes the window.
    guarded("flush", [&] { flush(); });
  }
  if (now - last_retry_ >= RETRY_EVERY) {
    last_retry_ = now;
    guarded("retry", [&] { retry(now); });
  }
}

void WatcherLoop::retry(Clock::time_point now) {
  if (io_.retry_failed_watches) io_.retry_failed_watches();
  // A read of the log that failed for a passing reason is tried again, with a flush of its own.
  if (tail_.retry_due()) {
    pending_.events = pending_.any = true;
    open_window(now);
  }
}

WatcherLoop::Clock::duration WatcherLoop::wait_budget(Clock::time_point now) const {
  Clock::duration budget = MAX_WAIT;
  if (deadline_) {
    const auto left = *deadline_ - now;
    // With the deadline at t0+120ms and now at t0+200ms, the time left is negative and is clamped
    // to zero.
    if (left < budget) budget = left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  return budget;
}

void WatcherLoop::open_window(Clock::time_point now) {
  // Only the first change sets the deadline; later changes join the batch without moving it.
  if (!deadline_ && pending_.any) deadline_ = now + WINDOW;
}

void WatcherLoop::on_notification(const Notification& n, Clock::time_point now) {
  guarded("notification", [&] { take(n, now); });
}

void WatcherLoop::take(const Notification& n, Clock::time_point now) {
  switch (n.kind) {
    case Notification::Kind::Event:
      for (const auto& p : n.paths) pending_.add(p, classifier_);
      open_window(now);
      break;
    case Notification::Kind::Overflow: {
      // The kernel dropped events, so which files changed is unknown: treat everything
      // watched as changed, every task file included.
      pending_.events = pending_.lifecycle = pending_.any = true;
      std::error_code ec;
      fs::recursive_directory_iterator it(root_ / "bus" / "tasks",
                                          fs::directory_options::skip_permission_denied, ec);
      // An error ends the walk, but files found before it stay in the batch.
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) pending_.add(it->path(), classifier_);
      }
      open_window(now);
      break;
    }
    case Notification::Kind::Error:
      io_.log(std::string(quarnel_base::PROGRAM_PREFIX) + "notify event error: " + n.error);
      break;
  }
}

void WatcherLoop::flush() {
  // The batch is taken out before pushing, so a push that throws drops the rest of that batch.
  PendingChanges batch = std::exchange(pending_, PendingChanges{});
  if (!batch.any) return;
  if (batch.events) tail_.read_new([this](quarnel_base::Json line) { io_.emit("qn://bus-event", line); });
  for (const auto& path : batch.tasks) io_.emit("qn://task-changed", task_changed_payload(path));
  if (batch.lifecycle) io_.emit("qn://lifecycle-tick", read_lifecycle_tick(root_).to_json());
  io_.spawn_snapshot();
}

}  // namespace quarnel_desk::watcher

/*
 * Runs the snapshot builds on a thread of their own, which sleeps on the condition variable until
 * a request sets `pending` or stop sets `stopping`. The lane and the thread's lambda both hold the
 * shared State, so the thread can still use it after a timed-out join lets it go.
 */
#include "desk/src/watcher/snapshot_lane.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "quarnel-base/warn.hpp"
#include "quarnel-core/aggregator.hpp"
#include "quarnel-core/cache.hpp"

namespace quarnel_desk::watcher {

quarnel_base::Json build_push_snapshot(const AppState& state) {
  return quarnel_core::aggregator::load_extended(state.config, std::make_shared<quarnel_core::cache::Cache>(),
                                                 state.push_probes);
}

void emit_fresh_snapshot(shell::AppHandle& app, const AppState& state) {
  app.emit("qn://snapshot", build_push_snapshot(state));
}

struct SnapshotLane::State {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool stopping = false;
  std::function<void()> build_and_push;
  LogFn log;
};

namespace {

std::shared_ptr<SnapshotLane::State> new_lane_state(std::function<void()> build_and_push,
                                                    SnapshotLane::LogFn log) {
  auto st = std::make_shared<SnapshotLane::State>();
  st->build_and_push = std::move(build_and_push);
  st->log = std::move(log);
  return st;
}

}  // namespace

SnapshotLane::SnapshotLane(std::function<void()> build_and_push, LogFn log)
    : state_(new_lane_state(std::move(build_and_push), std::move(log))),
      thread_("quarnel-pushes", [st = state_] {
        for (;;) {
          {
            std::unique_lock lock(st->mu);
            st->cv.wait(lock, [&] { return st->pending || st->stopping; });
            // `stopping` is checked before `pending`, so a request still pending when stop is
            // called is dropped, not built.
            if (st->stopping) return;
            // Cleared under the lock before the build starts, so any request during the build sets
            // it again and gives one more build, however many requests there were.
            st->pending = false;
          }
          // A build that throws is logged and the loop goes on waiting, so one failed push does
          // not end the lane.
          try {
            st->build_and_push();
          } catch (const std::exception& e) {
            st->log(std::string(quarnel_base::PROGRAM_PREFIX) + "snapshot push failed: " + e.what());
          } catch (...) {
            st->log(std::string(quarnel_base::PROGRAM_PREFIX) + "snapshot push failed");
          }
        }
      }) {}

SnapshotLane::~SnapshotLane() {
  if (!stopped_) stop(std::chrono::steady_clock::now() + shell::STOP_GRACE);
}

void SnapshotLane::request() {
  {
    std::lock_guard lock(state_->mu);
    state_->pending = true;
  }
  state_->cv.notify_one();
}

bool SnapshotLane::stop(Deadline deadline) {
  // Set first, so the destructor does not stop the lane a second time.
  stopped_ = true;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->pending = false;
  }
  state_->cv.notify_all();
  return thread_.join_until(deadline);
}

}  // namespace quarnel_desk::watcher

#include "desk/src/watcher/watcher.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "quarnel-base/path.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/aggregator.hpp"
#include "quarnel-core/cache.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_desk::watcher {

namespace fs = std::filesystem;
using notifier::Mode;
using notifier::Notification;

const WatchTarget WATCH_TARGETS[6] = {
    {"bus/events.jsonl", Mode::NonRecursive},      {"bus/tasks", Mode::Recursive},
    {"lifecycle/status.json", Mode::NonRecursive}, {"lifecycle/rust-lm.heartbeat", Mode::NonRecursive},
    {"lifecycle/pids", Mode::Recursive},           {"logs", Mode::Recursive},
};

namespace {

void write_stderr(const std::string& line) {
  // One write per line, so lines from other threads do not interleave inside it.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A root given as "/state/ws/" ends in an empty component, so no ancestor would compare as
// lying inside it and the root itself would never be armed once it comes into being.
fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

WatchPlan::WatchPlan(const fs::path& r) : root(without_trailing_separator(r)) {
  for (const auto& t : WATCH_TARGETS) {
    Entry e{root / t.relative, t.mode, {}};
    for (fs::path cur = e.target.parent_path(); quarnel_base::is_inside(cur, root); cur = cur.parent_path()) {
      e.ancestors.push_back(cur);
      if (cur == root || cur == cur.parent_path()) break;
    }
    entries.push_back(std::move(e));
  }
}

void refresh_watches(const WatchFn& watch, const fs::path& root, std::set<fs::path>& watched,
                     const LogFn& log) {
  refresh_watches(watch, WatchPlan(root), watched, log);
}

void refresh_watches(const WatchFn& watch, const WatchPlan& plan, std::set<fs::path>& watched,
                     const LogFn& log, WatchFailures* failures) {
  for (const auto& e : plan.entries) {
    const fs::path* chosen = nullptr;
    Mode mode = e.mode;
    if (path_exists(e.target)) {
      chosen = &e.target;
    } else {
      for (const auto& a : e.ancestors) {
        if (path_exists(a)) {
          chosen = &a;
          if (e.mode == Mode::NonRecursive || a == plan.root) mode = Mode::NonRecursive;
          break;
        }
      }
    }
    if (!chosen || !watched.insert(*chosen).second) continue;
    if (auto armed = watch(*chosen, mode); !armed) {
      if (!failures || (*failures)[*chosen] != armed.error()) {
        log("[quarnel-desk] watch failed for " + quarnel_base::path_display(*chosen) + ": " + armed.error());
        if (failures) (*failures)[*chosen] = armed.error();
      }
      watched.erase(*chosen);
    } else if (failures) {
      failures->erase(*chosen);
    }
  }
}

void NotificationChannel::send(Notification n) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(n));
  }
  cv_.notify_one();
}

void NotificationChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

NotificationChannel::Recv NotificationChannel::recv_for(std::chrono::steady_clock::duration timeout,
                                                        Notification& out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Recv::Got;
  }
  return closed_ ? Recv::Closed : Recv::Timeout;
}

WatcherLoop::WatcherLoop(fs::path root, WatcherIo io)
    : root_(std::move(root)),
      io_(std::move(io)),
      plan_(root_),
      classifier_(root_),
      tail_(root_ / "bus" / "events.jsonl") {}

void WatcherLoop::start(Clock::time_point now) {
  tail_.start();
  refresh_watches(io_.watch, plan_, watched_, io_.log, &watch_failures_);
  io_.spawn_snapshot();
  pending_ = {};
  deadline_.reset();
  last_rearm_ = now;
}

template <class F>
void WatcherLoop::guarded(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    io_.log(std::string("[quarnel-desk] file watcher: ") + what + " failed: " + e.what());
  } catch (...) {
    io_.log(std::string("[quarnel-desk] file watcher: ") + what + " failed");
  }
}

void WatcherLoop::tick(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    guarded("flush", [&] { flush(); });
  }
  if (now - last_rearm_ >= REARM_EVERY) {
    last_rearm_ = now;
    guarded("re-arm", [&] { rearm(now); });
  }
}

void WatcherLoop::rearm(Clock::time_point now) {
  refresh_watches(io_.watch, plan_, watched_, io_.log, &watch_failures_);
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
    if (left < budget) budget = left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  return budget;
}

void WatcherLoop::open_window(Clock::time_point now) {
  if (!deadline_ && pending_.any) deadline_ = now + WINDOW;
}

void WatcherLoop::on_notification(const Notification& n, Clock::time_point now) {
  guarded("notification", [&] { take(n, now); });
}

void WatcherLoop::take(const Notification& n, Clock::time_point now) {
  switch (n.kind) {
    case Notification::Kind::Event:
      refresh_watches(io_.watch, plan_, watched_, io_.log, &watch_failures_);
      for (const auto& p : n.paths) pending_.add(p, classifier_);
      open_window(now);
      break;
    case Notification::Kind::Overflow: {
      // The kernel dropped events, so which files changed is unknown: treat everything
      // watched as changed, every task file included.
      refresh_watches(io_.watch, plan_, watched_, io_.log, &watch_failures_);
      pending_.events = pending_.lifecycle = pending_.any = true;
      std::error_code ec;
      fs::recursive_directory_iterator it(root_ / "bus" / "tasks",
                                          fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) pending_.add(it->path(), classifier_);
      }
      open_window(now);
      break;
    }
    case Notification::Kind::Error:
      io_.log("[quarnel-desk] notify event error: " + n.error);
      break;
  }
}

void WatcherLoop::flush() {
  PendingChanges batch = std::exchange(pending_, PendingChanges{});
  if (!batch.any) return;
  if (batch.events) tail_.read_new([this](quarnel_base::Json line) { io_.emit("qn://bus-event", line); });
  for (const auto& path : batch.tasks) io_.emit("qn://task-changed", task_changed_payload(path));
  if (batch.lifecycle) io_.emit("qn://lifecycle-tick", read_lifecycle_tick(root_).to_json());
  io_.spawn_snapshot();
}

quarnel_base::Result<quarnel_base::Done> run_watcher_at(const fs::path& given_root, WatcherIo io,
                                                        LoopControl* control, notifier::FaultHook fault) {
  // inotify reports paths in the form they were watched under; the canonical root makes
  // every watched path, and so every reported one, comparable with the classification's.
  fs::path root = given_root;
  {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(given_root, ec);
    if (!ec && !canonical.empty()) root = std::move(canonical);
  }

  LoopControl own;
  if (!control) control = &own;
  auto channel = control->channel;
  // Owned by the notifier's callback: when the notifier's thread ends, the channel closes.
  struct Closer {
    std::shared_ptr<NotificationChannel> channel;
    ~Closer() {
      if (channel) channel->close();
    }
  };
  auto closer = std::make_shared<Closer>();
  closer->channel = channel;
  auto created = notifier::Notifier::create(
      [closer](Notification note) { closer->channel->send(std::move(note)); }, std::move(fault));
  closer.reset();
  if (!created) return quarnel_base::Err{"create notify watcher: " + created.error()};
  auto n = std::move(*created);
  io.watch = [&n](const fs::path& p, Mode m) { return n->watch(p, m); };
  io.retry_failed_watches = [&n] { n->retry_failed(); };

  WatcherLoop loop(root, std::move(io));
  loop.start(WatcherLoop::Clock::now());
  for (;;) {
    if (control->stop.load()) return quarnel_base::Done{};
    loop.tick(WatcherLoop::Clock::now());
    Notification note;
    switch (channel->recv_for(loop.wait_budget(WatcherLoop::Clock::now()), note)) {
      case NotificationChannel::Recv::Got:
        loop.on_notification(note, WatcherLoop::Clock::now());
        break;
      case NotificationChannel::Recv::Timeout:
        break;
      case NotificationChannel::Recv::Closed:
        return quarnel_base::Done{};
    }
  }
}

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
            if (st->stopping) return;
            st->pending = false;
          }
          try {
            st->build_and_push();
          } catch (const std::exception& e) {
            st->log(std::string("[quarnel-desk] snapshot push failed: ") + e.what());
          } catch (...) {
            st->log("[quarnel-desk] snapshot push failed");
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
  stopped_ = true;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->pending = false;
  }
  state_->cv.notify_all();
  return thread_.join_until(deadline);
}

quarnel_base::Result<quarnel_base::Done> run_file_watcher(const shell::AppHandlePtr& app, const AppState&,
                                                          std::function<void()> request_snapshot,
                                                          LoopControl* control) {
  auto root = quarnel_workspace_state::workspace_state_root();
  if (!root) return quarnel_base::Err{"workspace state root unavailable: " + root.error().message()};
  WatcherIo io;
  io.emit = [app](std::string_view event, const quarnel_base::Json& payload) {
    try {
      app->emit(event, payload);
    } catch (...) {  // a failed push, whatever the shell threw, is ignored: the next flush goes on
    }
  };
  io.spawn_snapshot = std::move(request_snapshot);
  io.log = write_stderr;
  return run_watcher_at(*root, std::move(io), control);
}

FileWatcher::FileWatcher(shell::AppHandlePtr app, AppState state)
    : control_(std::make_shared<LoopControl>()),
      lane_(std::make_shared<SnapshotLane>([app, state] { emit_fresh_snapshot(*app, state); }, write_stderr)),
      thread_("quarnel-desk-file-watcher", [app, state, control = control_, lane = lane_] {
        // Either way the program runs on without pushed events.
        try {
          auto ran = run_file_watcher(
              app, state, [lane] { lane->request(); }, control.get());
          if (!ran) write_stderr("[quarnel-desk] file watcher stopped: " + ran.error());
        } catch (const std::exception& e) {
          write_stderr(std::string("[quarnel-desk] file watcher stopped: ") + e.what());
        }
      }) {}

FileWatcher::~FileWatcher() {
  if (!stopped_) stop(std::chrono::steady_clock::now() + shell::STOP_GRACE);
}

bool FileWatcher::stop(Deadline deadline) {
  stopped_ = true;
  control_->request_stop();
  const bool loop_ended = thread_.join_until(deadline);
  return lane_->stop(deadline) && loop_ended;
}

std::unique_ptr<FileWatcher> start_file_watcher(shell::AppHandlePtr app, AppState state) {
  try {
    return std::make_unique<FileWatcher>(std::move(app), std::move(state));
  } catch (const std::exception&) {  // std::bad_alloc or std::system_error
    return nullptr;                  // a watcher whose thread cannot start goes unreported: no pushed events
  }
}

}  // namespace quarnel_desk::watcher

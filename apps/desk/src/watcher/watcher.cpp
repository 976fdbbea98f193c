#include "desk/src/watcher/watcher.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "quarnel-base/warn.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_desk::watcher {

namespace fs = std::filesystem;
using notifier::Mode;
using notifier::Notification;
using quarnel_base::write_stderr_line;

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

quarnel_base::Result<quarnel_base::Done> run_file_watcher(const shell::AppHandlePtr& app, const AppState&,
                                                          std::function<void()> request_snapshot,
                                                          LoopControl* control) {
  auto root = quarnel_workspace_state::workspace_state_root();
  if (!root) return quarnel_base::Err{"workspace state root unavailable: " + root.error().message()};
  WatcherIo io;
  io.emit = [app](std::string_view event, const quarnel_base::Json& payload) {
    // A push the shell refused is dropped and the next flush goes on; the page then misses
    // it, so standard error says so (once for each kind of push and reason).
    try {
      app->emit(event, payload);
    } catch (const std::exception& e) {
      quarnel_base::warn_once("file watcher dropped a push of " + std::string(event) + ": " + e.what());
    } catch (...) {
      quarnel_base::warn_once("file watcher dropped a push of " + std::string(event));
    }
  };
  io.spawn_snapshot = std::move(request_snapshot);
  io.log = write_stderr_line;
  return run_watcher_at(*root, std::move(io), control);
}

FileWatcher::FileWatcher(shell::AppHandlePtr app, AppState state)
    : control_(std::make_shared<LoopControl>()),
      lane_(std::make_shared<SnapshotLane>([app, state] { emit_fresh_snapshot(*app, state); },
                                           write_stderr_line)),
      thread_("quarnel-desk-file-watcher", [app, state, control = control_, lane = lane_] {
        // Either way the program runs on without pushed events.
        try {
          auto ran = run_file_watcher(
              app, state, [lane] { lane->request(); }, control.get());
          if (!ran)
            write_stderr_line(std::string(quarnel_base::PROGRAM_PREFIX) +
                              "file watcher stopped: " + ran.error());
        } catch (const std::exception& e) {
          write_stderr_line(std::string(quarnel_base::PROGRAM_PREFIX) + "file watcher stopped: " + e.what());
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
  } catch (const std::exception& e) {  // std::bad_alloc or std::system_error
    // The program runs on without pushed events; the page would show a workspace that never
    // changes, so standard error says why.
    quarnel_base::warn_once(std::string("file watcher cannot start: ") + e.what());
    return nullptr;
  }
}

}  // namespace quarnel_desk::watcher

#pragma once
// Pushes live events while the agents' files change under the workspace state root. This is
// the owner of the watcher's threads: the loop's own, fed by the notifier through a channel,
// and the push lane's; it wires the watch plan, the batching loop and the lane together, and
// stops and joins both.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "desk/src/watcher/batcher.hpp"
#include "desk/src/watcher/snapshot_lane.hpp"
#include "desk/src/watcher/watch_plan.hpp"
#include "platform/notifier.hpp"
#include "platform/runtime.hpp"

namespace quarnel_desk::watcher {

class FileWatcher;

// Starts the watcher's own thread and its push lane and returns at once; nullptr when no
// thread could be had (nothing is ever pushed then, and standard error says why).
std::unique_ptr<FileWatcher> start_file_watcher(shell::AppHandlePtr app, AppState state);

// The loop of the watcher's thread; fails with the reason when it cannot start, done when its
// channel closed or it was told to stop. `request_snapshot` asks for one pushed snapshot.
struct LoopControl;
quarnel_base::Result<quarnel_base::Done> run_file_watcher(const shell::AppHandlePtr& app,
                                                          const AppState& state,
                                                          std::function<void()> request_snapshot,
                                                          LoopControl* control);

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

// The loop over a real notifier at a known root, until its channel closes or `control`
// asks it to stop. `fault` goes to the notifier (tests).
quarnel_base::Result<quarnel_base::Done> run_watcher_at(const std::filesystem::path& root, WatcherIo io,
                                                        LoopControl* control = nullptr,
                                                        notifier::FaultHook fault = {});

}  // namespace quarnel_desk::watcher

#pragma once
// One FIFO of work for the GLib main thread. Pushed events, channel messages and answers all
// go through it, so the page sees them in the order they were queued.
#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quarnel_desk::window_shell {

// The most script text one evaluation in the page carries. A program that prints fast sends
// hundreds of output chunks a second; each evaluation costs the page a round of its own, so
// scripts queued back to back travel together, in pieces small enough that the page still
// paints and takes keys between them.
inline constexpr std::size_t MAX_JOINED_SCRIPT = 1024 * 1024;

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Runs a piece of script in the page; called on the main thread.
  using ScriptRunner = std::function<void(const std::string& script)>;

  // Drained on ctx (nullptr: the default main context); scripts go to run_script.
  static std::shared_ptr<MainQueue> create(GMainContext* ctx = nullptr, ScriptRunner run_script = {},
                                           std::size_t max_joined_script = MAX_JOINED_SCRIPT);

  // From any thread; never runs work inline, even when called on the main thread.
  void post(std::function<void()> work);
  // From any thread: script for the page, in order with the work posted around it. A script
  // queued right after another one, with nothing posted between them, is joined to it while
  // the joined text stays within the limit, so they reach the page in one evaluation.
  void post_script(std::string script);

 private:
  struct Item {
    std::function<void()> work;  // empty for a script
    std::string script;
  };

  MainQueue(GMainContext* ctx, ScriptRunner run_script, std::size_t max_joined_script)
      : ctx_(ctx), run_script_(std::move(run_script)), max_joined_script_(max_joined_script) {}
  // One drain for everything queued until it runs; called by whoever set scheduled_.
  void schedule();
  static gboolean drain(gpointer data);

  GMainContext* ctx_;
  ScriptRunner run_script_;
  std::size_t max_joined_script_;
  std::mutex mu_;
  std::deque<Item> items_;
  bool scheduled_ = false;
};

}  // namespace quarnel_desk::window_shell

#pragma once
// One FIFO of work for the GLib main thread. Pushed events, channel messages, answers and
// run_on_main all go through it, so the page sees them in the order they were queued.
#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quarnel_desk::shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Drained on ctx (nullptr: the default main context).
  static std::shared_ptr<MainQueue> create(GMainContext* ctx = nullptr);

  // From any thread; never runs work inline, even when called on the main thread.
  void post(std::function<void()> work);

 private:
  explicit MainQueue(GMainContext* ctx) : ctx_(ctx) {}
  static gboolean drain(gpointer data);

  GMainContext* ctx_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace quarnel_desk::shell

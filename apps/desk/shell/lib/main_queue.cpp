/*
 * Queues work and page scripts from any thread and runs them in order on a GLib context, one idle
 * callback per batch. post and post_script append to items_ under mu_, and only the call that
 * flips scheduled_ from false to true attaches a drain; later posts ride along until drain swaps
 * the deque out and clears the flag. A script queued right after another script is appended to
 * that item's text instead of becoming a new item.
 */
#include "desk/shell/lib/main_queue.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace quarnel_desk::window_shell {

// The constructor is private, so every queue comes from here as a shared_ptr, which
// shared_from_this in schedule requires.
std::shared_ptr<MainQueue> MainQueue::create(GMainContext* ctx, ScriptRunner run_script,
                                             std::size_t max_joined_script) {
  return std::shared_ptr<MainQueue>(new MainQueue(ctx, std::move(run_script), max_joined_script));
}

void MainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({std::move(work), {}});
    if (std::exchange(scheduled_, true)) return;
  }
  schedule();
}

void MainQueue::post_script(std::string script) {
  {
    std::lock_guard lock(mu_);
    // An empty work marks the last item as a script; with a limit of 8, "aaaa" then "bbbb" join
    // into 8 bytes, and a following "c" would make 9, so it starts a new item.
    if (!items_.empty() && !items_.back().work &&
        items_.back().script.size() + script.size() <= max_joined_script_) {
      items_.back().script += script;
      return;  // the drain that takes the script it joins to is already scheduled
    }
    items_.push_back({{}, std::move(script)});
    if (std::exchange(scheduled_, true)) return;
  }
  schedule();
}

void MainQueue::schedule() {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source holds its own shared_ptr copy, so the queue outlives every pending drain; the
  // destroy notify frees that copy once the source is removed.
  g_source_set_callback(source, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(source, ctx_);
  g_source_unref(source);
}

gboolean MainQueue::drain(gpointer data) {
  auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<Item> batch;
  {
    std::lock_guard lock(self->mu_);
    // Running the batch outside the lock lets an item post again without deadlock; such posts land
    // in a fresh items_ and a later drain.
    batch.swap(self->items_);
    self->scheduled_ = false;
  }
  for (auto& item : batch) {
    try {
      if (item.work) {
        item.work();
      } else if (self->run_script_) {
        self->run_script_(item.script);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quarnel-desk] main-thread work failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[quarnel-desk] main-thread work failed\n");
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace quarnel_desk::window_shell

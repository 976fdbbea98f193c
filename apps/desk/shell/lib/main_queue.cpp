#include "desk/shell/lib/main_queue.hpp"

#include <cstdio>
#include <exception>

namespace quarnel_desk::shell {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* ctx) {
  return std::shared_ptr<MainQueue>(new MainQueue(ctx));
}

void MainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(work));
    if (scheduled_) return;
    scheduled_ = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(source, ctx_);
  g_source_unref(source);
}

gboolean MainQueue::drain(gpointer data) {
  auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mu_);
    batch.swap(self->items_);
    self->scheduled_ = false;
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quarnel-desk] main-thread work failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[quarnel-desk] main-thread work failed\n");
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace quarnel_desk::shell

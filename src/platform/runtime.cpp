#include "platform/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace quarnel_platform::runtime {

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { worker(); });
  }
  cv_.notify_one();
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Exceptions never cross a task boundary.
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quarnel-desk] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[quarnel-desk] task failed\n");
    }
  }
}

Runtime::Runtime() : tasks_(std::max<std::size_t>(4, std::thread::hardware_concurrency())), blocking_(64) {}

}  // namespace quarnel_platform::runtime

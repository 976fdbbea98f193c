#pragma once
// A multi-threaded task runtime with a separate pool for blocking work, so a program that
// never returns cannot starve the tasks.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnel_platform::runtime {

// Threads start when work finds none idle, up to max_threads, and then stay.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();  // finishes the queued work, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> work);

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  Runtime();
  void spawn(std::function<void()> task) { tasks_.post(std::move(task)); }
  void spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

 private:
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace quarnel_platform::runtime

#pragma once
// A multi-threaded task runtime with a separate pool for blocking work, so a program that
// never returns cannot starve the tasks, and a pool for urgent work that nothing else queues
// in; and the threads that other parts own and stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarnel_platform::runtime {

using Deadline = std::chrono::steady_clock::time_point;

// Threads start when work finds none idle, up to max_threads, and then stay.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();  // finishes the queued work, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> work);

  // Waits until nothing is queued or running (a finished piece of work is destroyed before
  // it counts as done), or the deadline passes; true when idle.
  bool wait_idle(Deadline deadline);

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  Runtime();
  void spawn(std::function<void()> task) { tasks_.post(std::move(task)); }
  void spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }
  // Starts at once however much the other pools hold, up to URGENT_THREADS at a time.
  void spawn_urgent(std::function<void()> work) { urgent_.post(std::move(work)); }
  // Every pool idle by the deadline.
  bool wait_idle(Deadline deadline) {
    return tasks_.wait_idle(deadline) && blocking_.wait_idle(deadline) && urgent_.wait_idle(deadline);
  }

  static constexpr std::size_t BLOCKING_THREADS = 64;
  static constexpr std::size_t URGENT_THREADS = 8;

 private:
  ThreadPool tasks_;
  ThreadPool blocking_;
  ThreadPool urgent_;
};

// A named thread of an owner that stops it. The owner first makes the body return (its own
// signal), then join_until: a body still running at the deadline is let go, and the owner
// must then end the process without tearing down what the body uses. Everything the body
// touches should be its own (captured by value or shared), so letting it go is safe.
class OwnedThread {
 public:
  OwnedThread() = default;
  // Throws std::system_error when no thread can be had. Linux keeps 15 bytes of the name.
  OwnedThread(const std::string& name, std::function<void()> body);
  ~OwnedThread();  // joins a thread still held, however long that takes
  OwnedThread(OwnedThread&&) = default;
  OwnedThread& operator=(OwnedThread&&) = delete;

  // True when the body ended by the deadline (the thread is then joined) or there was none.
  bool join_until(Deadline deadline);

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace quarnel_platform::runtime

/*
 * Runs posted work on pools of threads started on demand, and gives owned threads a join with a
 * deadline. post queues work under mu_ and starts a worker when queued items outnumber idle ones.
 * Workers count themselves idle while they wait, take work, and signal idle_cv_ once it has been
 * destroyed, which is what wait_idle watches. OwnedThread's thread sets a shared Done flag after
 * its body, so join_until can wait with a deadline and detach on timeout.
 */
#include "platform/runtime.hpp"

#include <pthread.h>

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
    // Example: with two idle workers, a third queued item starts one more thread, unless
    // max_threads_ threads already exist.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { worker(); });
  }
  cv_.notify_one();
}

bool ThreadPool::wait_idle(Deadline deadline) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Reached only when stopping with an empty queue, so the destructor still drains the queued
      // work first.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // Exceptions never cross a task boundary.
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quarnel-desk] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[quarnel-desk] task failed\n");
    }
    // What the work captured goes before it counts as done: a waiter may tear down what it held.
    work = nullptr;
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_cv_.notify_all();
  }
}

// hardware_concurrency may report 0, so the task pool never gets fewer than 4 threads.
Runtime::Runtime()
    : tasks_(std::max<std::size_t>(4, std::thread::hardware_concurrency())),
      blocking_(BLOCKING_THREADS),
      urgent_(URGENT_THREADS) {}

OwnedThread::OwnedThread(const std::string& name, std::function<void()> body)
    : done_(std::make_shared<Done>()) {
  // Done is shared, so a detached thread still has its flag after the OwnedThread has gone.
  thread_ = std::thread([done = done_, name = name.substr(0, 15), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    // The owner's body reports the failures it expects; whatever else escapes it is written
    // here, since nothing may leave the thread.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quarnel-desk] thread %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[quarnel-desk] thread %s failed\n", name.c_str());
    }
    body = nullptr;
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
}

OwnedThread::~OwnedThread() {
  if (thread_.joinable()) thread_.join();
}

bool OwnedThread::join_until(Deadline deadline) {
  if (!thread_.joinable()) return true;
  bool ended;
  {
    std::unique_lock lock(done_->mu);
    ended = done_->cv.wait_until(lock, deadline, [&] { return done_->done; });
  }
  if (!ended) {
    // Detached, so that the destructor does not block on a body that is still running.
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

}  // namespace quarnel_platform::runtime

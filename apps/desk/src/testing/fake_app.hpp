#pragma once
// A shell handle for unit tests: it records what the back end pushes and keeps spawned tasks
// until the test runs them, so a test sees what ran inline and what was deferred.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/src/shell.hpp"

namespace quarnel_desk::testing {

class FakeApp : public shell::AppHandle {
 public:
  void emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  void send_channel(std::uint64_t channel, const shell::Json& message) override {
    std::lock_guard lock(mu_);
    channel_messages_.emplace_back(channel, message);
  }
  void close_channel(std::uint64_t channel) override {
    std::lock_guard lock(mu_);
    closed_channels_.push_back(channel);
  }
  void spawn(std::function<void()> task) override { defer(std::move(task)); }
  void spawn_blocking(std::function<void()> work) override { defer(std::move(work)); }
  void spawn_urgent(std::function<void()> work) override { defer(std::move(work)); }
  const shell::ManagedState& state() const override { return managed; }

  // Runs what was deferred, including what those tasks defer in turn.
  void run_deferred() {
    for (;;) {
      std::vector<std::function<void()>> now;
      {
        std::lock_guard lock(mu_);
        now.swap(deferred_);
      }
      if (now.empty()) return;
      for (auto& f : now) f();
    }
  }
  std::size_t deferred_count() {
    std::lock_guard lock(mu_);
    return deferred_.size();
  }
  std::vector<std::pair<std::string, shell::Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::pair<std::uint64_t, shell::Json>> channel_messages() {
    std::lock_guard lock(mu_);
    return channel_messages_;
  }
  // The number of elements the channel messages carried, counted in place: a test that polls
  // while a flood arrives would otherwise copy every message on each look.
  std::size_t channel_message_elements() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& m : channel_messages_) n += m.second.size();
    return n;
  }
  std::vector<std::uint64_t> closed_channels() {
    std::lock_guard lock(mu_);
    return closed_channels_;
  }

  shell::ManagedState managed;

 private:
  void defer(std::function<void()> f) {
    std::lock_guard lock(mu_);
    deferred_.push_back(std::move(f));
  }
  std::mutex mu_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::pair<std::string, shell::Json>> events_;
  std::vector<std::pair<std::uint64_t, shell::Json>> channel_messages_;
  std::vector<std::uint64_t> closed_channels_;
};

class RecordingResolver : public shell::Resolver {
 public:
  void resolve(const shell::Json& value) override {
    std::lock_guard lock(mu_);
    ++answers;
    ok = value;
  }
  void reject(const std::string& error) override {
    std::lock_guard lock(mu_);
    ++answers;
    err = error;
  }
  std::mutex mu_;
  int answers = 0;
  std::optional<shell::Json> ok;
  std::optional<std::string> err;
};

}  // namespace quarnel_desk::testing

#pragma once
// desk-driver as a child with its standard streams on pipes, for scenarios that answer what
// the back end sends: output lines are collected on threads of their own while the test
// writes requests. Every wait has a limit; a driver still running a minute after its input
// closed is killed.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace desk_driver_testing {

using quarnel_base::Json;
using Env = std::map<std::string, std::optional<std::string>>;

class LiveDriver {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_WAIT{20000};

  // `env` changes this process's environment for the driver (nullopt removes); the state root
  // override is removed unless `env` sets it.
  explicit LiveDriver(const Env& env, const std::filesystem::path& cwd = {}) {
    quarnel_platform::process::StartSpec spec;
    spec.argv = {DESK_DRIVER_BIN};
    spec.cwd = cwd;
    spec.env = {{"QUARNEL_STATE_ROOT_OVERRIDE", std::nullopt}};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.in = spec.out = spec.err = quarnel_platform::process::Stdio::Pipe;
    auto started = quarnel_platform::process::start(spec);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) child_ = std::move(started).value();
    // A driver that ends early must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    out_thread_ =
        std::thread([this, fd = std::move(child_.output())]() mutable { pump(std::move(fd), true); });
    err_thread_ =
        std::thread([this, fd = std::move(child_.error())]() mutable { pump(std::move(fd), false); });
  }

  ~LiveDriver() {
    close_input();
    if (child_.pid() > 0) {
      using namespace std::chrono_literals;
      auto status = child_.wait_for(60s);
      if (!status) status = child_.kill_and_reap();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "desk-driver status " << *status;
    }
    out_thread_.join();
    err_thread_.join();
    EXPECT_EQ(err_.find("Sanitizer"), std::string::npos) << err_;
    EXPECT_EQ(err_.find("runtime error"), std::string::npos) << err_;
  }
  LiveDriver(const LiveDriver&) = delete;
  LiveDriver& operator=(const LiveDriver&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(child_.input().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { child_.input().reset(); }

  // Sends a call and waits for its answer: the whole answer line, nullopt when none came.
  std::optional<Json> call(const std::string& cmd, const Json& args,
                           std::chrono::milliseconds limit = DEFAULT_WAIT) {
    const std::int64_t id = next_id_++;
    send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    std::optional<Json> answer;
    wait(
        [&](const std::vector<Json>& ls) {
          for (const auto& l : ls) {
            if (l.contains("id") && l["id"] == id) {
              answer = l;
              return true;
            }
          }
          return false;
        },
        limit);
    return answer;
  }

  // Waits until pred holds over the output lines so far.
  bool wait(const std::function<bool(const std::vector<Json>&)>& pred,
            std::chrono::milliseconds limit = DEFAULT_WAIT) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  std::vector<Json> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines have come so far.
  std::size_t mark() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void pump(quarnel_base::UniqueFd fd, bool is_out) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      if (!is_out) {
        err_.append(chunk, static_cast<std::size_t>(n));
        cv_.notify_all();
        continue;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = buf.find('\n')) != std::string::npos;) {
        auto j = quarnel_base::parse_json(buf.substr(0, lf));
        lines_.push_back(j ? std::move(*j) : Json{{"unparsed", buf.substr(0, lf)}});
        buf.erase(0, lf + 1);
      }
      cv_.notify_all();
    }
    fd.reset();
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  quarnel_platform::process::Child child_;
  std::int64_t next_id_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string err_;
  std::thread out_thread_, err_thread_;
};

}  // namespace desk_driver_testing

#pragma once
// desk-driver as a child with its standard streams on pipes, for scenarios that answer what
// the back end sends: output lines are collected on threads of their own while the test
// writes requests. Every wait has a limit; a driver still running a minute after its input
// closed is killed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include "quarnel-core/util/json.hpp"

namespace desk_driver_testing {

using quarnel_core::Json;
using Env = std::map<std::string, std::optional<std::string>>;

class LiveDriver {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{20000};

  // `env` changes this process's environment for the driver (nullopt removes); the state root
  // override is removed unless `env` sets it.
  explicit LiveDriver(const Env& env, const std::filesystem::path& cwd = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes{
        {"QUARNEL_STATE_ROOT_OVERRIDE", std::nullopt}};
    changes.insert(changes.end(), env.begin(), env.end());
    std::vector<std::string> flat = quarnel_platform::process::environment_with(changes);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    char* argv[] = {const_cast<char*>(DESK_DRIVER_BIN), nullptr};
    if (posix_spawn(&pid_, DESK_DRIVER_BIN, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    // A driver that ends early must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    out_thread_ = std::thread([this, fd = out[0]] { pump(fd, true); });
    err_thread_ = std::thread([this, fd = err[0]] { pump(fd, false); });
  }

  ~LiveDriver() {
    close_input();
    if (pid_ > 0) {
      using namespace std::chrono_literals;
      const auto until = std::chrono::steady_clock::now() + 60s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "desk-driver status " << status;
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
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Sends a call and waits for its answer: the whole answer line, nullopt when none came.
  std::optional<Json> call(const std::string& cmd, const Json& args,
                           std::chrono::milliseconds limit = kDefaultWait) {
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
            std::chrono::milliseconds limit = kDefaultWait) {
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
  void pump(int fd, bool is_out) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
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
        auto j = quarnel_core::util::parse_json(buf.substr(0, lf));
        lines_.push_back(j ? std::move(*j) : Json{{"unparsed", buf.substr(0, lf)}});
        buf.erase(0, lf + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::int64_t next_id_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string err_;
  std::thread out_thread_, err_thread_;
};

}  // namespace desk_driver_testing

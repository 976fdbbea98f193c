#pragma once
// desk-driver as a child with its standard streams on pipes, for the suites that drive the
// real back end: live, for scenarios that answer what the back end sends (output lines are
// collected on threads of their own while the test writes requests), or as one whole run of
// a given input. Every wait has a limit; a driver still running a minute after its input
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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/io.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace desk_driver {

namespace fs = std::filesystem;
using quarnel_base::Json;
using Env = std::map<std::string, std::optional<std::string>>;

class LiveDriver {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_WAIT{20000};

  // `env` changes this process's environment for the driver (nullopt removes); the state root
  // override is removed unless `env` sets it.
  // `launcher`, when given, is the command line that starts the driver in its place.
  explicit LiveDriver(const Env& env, const std::filesystem::path& cwd = {},
                      const std::vector<std::string>& launcher = {}) {
    quarnel_platform::process::StartSpec spec;
    spec.argv = launcher.empty() ? std::vector<std::string>{DESK_DRIVER_BIN} : launcher;
    spec.cwd = cwd;
    // Tests decide the state root themselves.
    spec.env = {{"QUARNEL_STATE_ROOT_OVERRIDE", std::nullopt}};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.in = spec.out = spec.err = quarnel_platform::process::Stdio::Pipe;
    auto started = quarnel_platform::process::start(spec);
    if (!started) {
      err_ = "spawn failed: " + started.error();
      return;
    }
    child_ = std::move(started).value();
    // A driver that ends early must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    out_thread_ =
        std::thread([this, fd = std::move(child_.output())]() mutable { pump(std::move(fd), true); });
    err_thread_ =
        std::thread([this, fd = std::move(child_.error())]() mutable { pump(std::move(fd), false); });
  }

  // Unless finish() was called, the driver must have started, exited 0 and reported no
  // sanitizer finding.
  ~LiveDriver() {
    if (finished_) return;
    const int status = finish(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "desk-driver status " << status << ": " << err_;
    EXPECT_EQ(err_.find("Sanitizer"), std::string::npos) << err_;
    EXPECT_EQ(err_.find("runtime error"), std::string::npos) << err_;
  }

  // Closes the input, waits up to `limit` for the driver to end (then kills it) and for its
  // output to end; the wait status, -1 when it never started.
  int finish(std::chrono::milliseconds limit) {
    finished_ = true;
    close_input();
    int status = -1;
    if (child_.pid() > 0) {
      auto ended = child_.wait_for(limit);
      timed_out_ = !ended;
      status = ended ? *ended : child_.kill_and_reap();
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    return status;
  }

  LiveDriver(const LiveDriver&) = delete;
  LiveDriver& operator=(const LiveDriver&) = delete;

  // The driver was still running when finish()'s limit passed, and was killed.
  bool timed_out() const { return timed_out_; }

  void send(const std::string& line) { ASSERT_TRUE(write_input(line + "\n")); }
  // Writes all of `text`; false once the driver no longer reads its input.
  bool write_input(std::string_view text) {
    return bool(quarnel_base::write_all(child_.input().get(), text));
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
  // Everything printed on standard output so far.
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void pump(quarnel_base::UniqueFd fd, bool is_out) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = quarnel_base::retry_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      if (!is_out) {
        err_.append(chunk, static_cast<std::size_t>(n));
        cv_.notify_all();
        continue;
      }
      out_.append(chunk, static_cast<std::size_t>(n));
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = buf.find('\n')) != std::string::npos;) {
        std::string_view line(buf.data(), lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        add_line(line);
        buf.erase(0, lf + 1);
      }
      cv_.notify_all();
    }
    fd.reset();
    std::lock_guard lock(mu_);
    if (is_out && !buf.empty()) add_line(buf);  // a last line without its line feed counts
    cv_.notify_all();
  }

  // With mu_ held.
  void add_line(std::string_view line) {
    auto j = quarnel_base::parse_json(line);
    lines_.push_back(j ? std::move(*j) : Json{{"unparsed", std::string(line)}});
  }

  quarnel_platform::process::Child child_;
  std::int64_t next_id_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string out_, err_;
  bool finished_ = false;
  bool timed_out_ = false;
  std::thread out_thread_, err_thread_;
};

struct DriverRun {
  int status = -1;         // exit status, or -signal
  bool timed_out = false;  // still running at the limit, and killed
  std::vector<Json> lines;
  std::string out, err;

  // The answer to call `id`, as printed.
  std::optional<Json> answer(std::int64_t id) const {
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id) return l;
    }
    return std::nullopt;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    }
    return out;
  }
};

// Runs desk-driver with `input` on standard input (closed after it), the environment changed
// by `env` (a nullopt value unsets), in `cwd`. A driver still running after `limit` is killed.
// `launcher`, when given, is the command line that starts the driver in its place.
inline DriverRun drive(const std::string& input, const Env& env = {}, const fs::path& cwd = {},
                       const std::vector<std::string>& launcher = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  LiveDriver driver(env, cwd, launcher);
  // A driver that stops reading early still has its output and status read.
  driver.write_input(input);
  const int status = driver.finish(limit);
  DriverRun run;
  run.timed_out = driver.timed_out();
  if (status != -1) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = driver.out();
  run.err = driver.err();
  run.lines = driver.lines();
  return run;
}

inline std::string call(std::int64_t id, const std::string& cmd, const std::string& args = "{}") {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(cmd).dump() + ",\"args\":" + args + "}\n";
}

// Writes a simulated workspace with the simulator at `sim_bin` (`args` after the program name).
inline ::testing::AssertionResult simulate_workspace(const std::string& sim_bin,
                                                     std::vector<std::string> args) {
  quarnel_platform::process::Spec sim;
  sim.argv = std::move(args);
  sim.argv.insert(sim.argv.begin(), sim_bin);
  sim.time_limit = std::chrono::seconds(60);
  auto made = quarnel_platform::process::run(sim);
  if (made && made->exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "workspace-sim: " << (made ? made->err : made.error());
}

// A temporary workspace state root for the driver and the programs run after it.
inline Env state_root_env(const fs::path& root) {
  return {{"QUARNEL_STATE_ROOT_OVERRIDE", root.string()}, {"QUARNEL_TEST_ALLOW_TMPDIR", "1"}};
}

}  // namespace desk_driver

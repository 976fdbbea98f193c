// desk-driver: runs the real desk back end behind a shell without a display.
//
// Input, one JSON object per line on standard input:
//   {"id":N,"cmd":NAME,"args":{...}}  a command call, answered {"id":N,"ok":VALUE} or {"id":N,"err":TEXT}
//   {"setup":true}                     runs the setup hook, as the shell does once its loop is ready
// Output, one JSON object per line on standard output, in the order the shell would deliver it:
//   {"event":NAME,"payload":VALUE}    a pushed event
//   {"channel":K,"message":VALUE}     a message on output channel K (passed as {"__channel":K})
//   {"channel":K,"closed":true}       channel K is closed: nothing more comes on it
//   {"err":TEXT}                       an input line that is not a request
// DESK_DRIVER_MOONSHOT_CHINA_BASE and DESK_DRIVER_MOONSHOT_INTERNATIONAL_BASE, when set, send
// the Moonshot balance probe to those addresses instead of the build's, trusting the PEM file
// DESK_DRIVER_CA_FILE: a test's own servers stand in for the service.
// At end of input the driver waits for every call already made and every task in flight, at
// least DESK_DRIVER_LINGER_MS milliseconds (so pushes from the watcher can arrive) and at most
// 30 seconds beyond that. Then it stops the watcher as the window's close does, waits at most
// 2 seconds for a snapshot still being built, prints what arrived meanwhile and exits: 0 when
// everything was answered, 1 otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desk/src/entry.hpp"
#include "desk/src/shell.hpp"
#include "platform/runtime.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"
#include "quarnel-core/sources/kimi.hpp"

namespace {

using quarnel_base::Json;
using Clock = std::chrono::steady_clock;
namespace shell = quarnel_desk::shell;

constexpr auto DRAIN_LIMIT = std::chrono::seconds(30);

void print_line(const Json& line) {
  static std::mutex mu;
  // A text that is not valid UTF-8 must not take the driver down; the line shows U+FFFD.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The main thread's queue: everything the shell would deliver to the page goes through it, so
// its order is the order the page would see.
class MainQueue {
 public:
  void push(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }
  std::optional<std::function<void()>> pop_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }
  bool empty() {
    std::lock_guard lock(mu_);
    return queue_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

class HeadlessApp : public shell::AppHandle {
 public:
  HeadlessApp(MainQueue& queue, quarnel_platform::runtime::Runtime& runtime, shell::ManagedState state)
      : queue_(queue), runtime_(runtime), state_(std::move(state)) {}

  void emit(std::string_view event, const Json& payload) override {
    queue_.push([line = Json{{"event", std::string(event)}, {"payload", payload}}] { print_line(line); });
  }
  void send_channel(std::uint64_t channel, const Json& message) override {
    queue_.push([line = Json{{"channel", channel}, {"message", message}}] { print_line(line); });
  }
  void close_channel(std::uint64_t channel) override {
    queue_.push([line = Json{{"channel", channel}, {"closed", true}}] { print_line(line); });
  }
  void spawn(std::function<void()> task) override { runtime_.spawn(track(std::move(task))); }
  void spawn_blocking(std::function<void()> work) override {
    runtime_.spawn_blocking(track(std::move(work)));
  }
  void spawn_urgent(std::function<void()> work) override { runtime_.spawn_urgent(track(std::move(work))); }
  const shell::ManagedState& state() const override { return state_; }

  int in_flight() const { return in_flight_.load(); }

 private:
  // Counts the task until it ends, also when it throws (the runtime reports that itself).
  std::function<void()> track(std::function<void()> task) {
    ++in_flight_;
    return [this, task = std::move(task)] {
      struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
      } done{in_flight_};
      task();
    };
  }

  MainQueue& queue_;
  quarnel_platform::runtime::Runtime& runtime_;
  shell::ManagedState state_;
  std::atomic<int> in_flight_{0};
};

// Answers one call through the main queue, as the shell answers on its main thread.
class LineResolver : public shell::Resolver {
 public:
  LineResolver(MainQueue& queue, Json id, int& pending)
      : queue_(queue), id_(std::move(id)), pending_(pending) {}
  ~LineResolver() override {
    if (!answered_.exchange(true)) finish("err", "call dropped without an answer");
  }
  void resolve(const Json& value) override {
    if (!answered_.exchange(true)) finish("ok", value);
  }
  void reject(const std::string& error) override {
    if (!answered_.exchange(true)) finish("err", error);
  }

 private:
  void finish(const char* kind, const Json& value) {
    queue_.push([line = Json{{"id", id_}, {kind, value}}, &pending = pending_] {
      print_line(line);
      --pending;
    });
  }
  MainQueue& queue_;
  Json id_;
  int& pending_;  // touched only on the main thread
  std::atomic<bool> answered_{false};
};

std::chrono::milliseconds linger_from_env() {
  const char* v = std::getenv("DESK_DRIVER_LINGER_MS");
  if (!v || !*v) return std::chrono::milliseconds(0);
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms < 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms);
}

void moonshot_from_env() {
  auto text = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  quarnel_core::sources::kimi::Endpoints e = quarnel_core::sources::kimi::build_endpoints();
  const std::string china = text("DESK_DRIVER_MOONSHOT_CHINA_BASE");
  const std::string international = text("DESK_DRIVER_MOONSHOT_INTERNATIONAL_BASE");
  if (china.empty() && international.empty()) return;
  if (!china.empty()) e.china_base = china;
  if (!international.empty()) e.international_base = international;
  e.ca_file = text("DESK_DRIVER_CA_FILE");
  quarnel_core::sources::kimi::use_endpoints(std::move(e));
}

class Driver {
 public:
  explicit Driver(shell::Builder builder)
      : builder_(std::move(builder)), app_(std::make_shared<HeadlessApp>(queue_, runtime_, builder_.state)) {}
  ~Driver() {
    if (reader_.joinable()) reader_.join();
  }

  struct Outcome {
    int status = 0;
    bool stopped = false;  // nothing of the back end still runs
  };

  Outcome run() {
    reader_ = std::thread([this] { read_input(); });
    const auto linger = linger_from_env();
    std::optional<Clock::time_point> eof_at;
    Outcome outcome;
    for (;;) {
      if (auto work = queue_.pop_for(std::chrono::milliseconds(10))) (*work)();
      if (!eof_) continue;
      if (!eof_at) eof_at = Clock::now();
      const auto now = Clock::now();
      // In-flight tasks are read before the queue: a task queues its output before it ends.
      const bool idle = pending_ == 0 && app_->in_flight() == 0 && queue_.empty();
      if (idle && now >= *eof_at + linger) break;
      // Checked even while pushes keep coming, so a busy watcher cannot keep the driver alive.
      if (now >= *eof_at + linger + DRAIN_LIMIT) {
        std::fprintf(stderr, "desk-driver: gave up with %d calls unanswered and %d tasks running\n", pending_,
                     app_->in_flight());
        outcome.status = 1;
        break;
      }
    }
    // As the window's close: the watcher stops, and a snapshot still being built gets a short
    // while to arrive.
    const auto deadline = Clock::now() + shell::STOP_GRACE;
    outcome.stopped = !builder_.stop || builder_.stop(deadline);
    outcome.stopped = runtime_.wait_idle(deadline) && outcome.stopped;
    while (auto work = queue_.pop_for(std::chrono::milliseconds(0))) (*work)();
    return outcome;
  }

 private:
  void read_input() {
    std::string line;
    while (std::getline(std::cin, line)) {
      queue_.push([this, line = std::move(line)] { handle_line(line); });
    }
    queue_.push([this] { eof_ = true; });
  }

  // Through the queue, so it stays in order with the answers to the lines before it.
  void report(Json line) {
    queue_.push([line = std::move(line)] { print_line(line); });
  }

  // On the main thread.
  void handle_line(const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) return;
    // As the window's shell parses an invocation: an argument nested too deeply becomes a
    // discarded value that the dispatcher refuses by name.
    auto parsed = quarnel_base::parse_json_cut(text, 2);
    if (!parsed || !parsed->is_object()) return report(Json{{"err", "input line is not a JSON object"}});
    const Json& req = *parsed;
    if (const Json* setup = quarnel_base::find(req, "setup")) {
      if (*setup != true) return report(Json{{"err", "\"setup\" must be true"}});
      if (setup_done_) return report(Json{{"err", "setup already ran"}});
      setup_done_ = true;
      if (builder_.setup) builder_.setup(app_);
      return;
    }
    const Json* id = quarnel_base::find(req, "id");
    const Json* cmd = quarnel_base::find(req, "cmd");
    if (!id || !id->is_number_integer()) return report(Json{{"err", "request needs an integer \"id\""}});
    if (!cmd || !cmd->is_string()) return report(Json{{"err", "request needs a string \"cmd\""}});
    Json args = Json::object();
    if (const Json* a = quarnel_base::find(req, "args")) args = *a;

    ++pending_;
    auto resolver = std::make_shared<LineResolver>(queue_, *id, pending_);
    const std::string name = cmd->get<std::string>();
    builder_.handler(app_, name, std::move(args), resolver);
  }

  // Declared first, so it goes last: nothing that work may still hold outlives it.
  quarnel_platform::runtime::Runtime runtime_;
  MainQueue queue_;
  shell::Builder builder_;
  std::shared_ptr<HeadlessApp> app_;
  std::thread reader_;  // ends at the end of input, which the driver waits for
  int pending_ = 0;
  bool setup_done_ = false;
  bool eof_ = false;  // main thread only
};

}  // namespace

int main() {
  moonshot_from_env();
  int driver_status = 0;
  const int status = quarnel_desk::run([&driver_status](shell::Builder builder, shell::AppConfig) {
    auto driver = std::make_unique<Driver>(std::move(builder));
    const Driver::Outcome outcome = driver->run();
    driver_status = outcome.status;
    if (!outcome.stopped) {
      // Work still running may use what a normal exit destroys: end without destroying it.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(driver_status);
    }
    return quarnel_base::Done{};
  });
  return status != 0 ? status : driver_status;
}

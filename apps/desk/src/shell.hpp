#pragma once
// The desk back end's whole view of the window shell. The GTK shell implements it for the
// real window; desk-driver and the tests implement it without a display.
//
// Page <-> back end traffic is JSON text both ways. A command's argument object may carry an
// output channel: the page passes it as {"__channel": K} with K an unsigned integer, and
// messages the back end sends on it reach the page in the order sent. Once the back end closes
// a channel, after its last message, the page lets go of the channel's callback.
#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::shell {

using quarnel_base::Json;

// Answers one invocation, once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(const Json& value) = 0;
  virtual void reject(const std::string& error) = 0;
};

// Typed shared state kept once by the shell (the application state, the terminal state).
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> states_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // To every window; a failure to deliver is ignored.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // One message on output channel `channel`; order is kept with emitted events.
  virtual void send_channel(std::uint64_t channel, const Json& message) = 0;
  // One message that is the array of these bytes' values, in order with the rest; a shell that
  // can write its text straight from the bytes overrides this.
  virtual void send_channel_bytes(std::uint64_t channel, std::span<const std::uint8_t> bytes) {
    send_channel(channel, Json(bytes));
  }
  // Nothing more will be sent on `channel`; in order with its messages.
  virtual void close_channel(std::uint64_t channel) = 0;
  // A task on the multi-threaded runtime.
  virtual void spawn(std::function<void()> task) = 0;
  // Work that may block for a long time (a program with no time limit).
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Work the user waits on that must start at once, whatever the other pools hold (the stop
  // of the agents' run): a pool of its own that nothing else uses.
  virtual void spawn_urgent(std::function<void()> work) = 0;
  virtual const ManagedState& state() const = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

// An output channel taken from a command's arguments, with one owner. Closing it tells the
// page that nothing more comes, so the page lets go of the channel's callback; an owner that
// drops it unclosed (a call that failed before a session took the channel, a session that
// ended) closes it, so no callback outlives the channel's use.
class Channel {
 public:
  Channel() = default;
  Channel(AppHandlePtr app, std::uint64_t id) : app(std::move(app)), id(id) {}
  Channel(Channel&& o) noexcept : app(std::move(o.app)), id(o.id) {}
  Channel& operator=(Channel&& o) noexcept {
    if (this != &o) {
      drop();
      app = std::move(o.app);
      id = o.id;
    }
    return *this;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { drop(); }

  // Nothing is sent once the channel is closed.
  void send(const Json& message) const {
    if (app) app->send_channel(id, message);
  }
  void send_bytes(std::span<const std::uint8_t> bytes) const {
    if (app) app->send_channel_bytes(id, bytes);
  }
  // Once; later calls do nothing.
  void close() {
    if (auto a = std::exchange(app, nullptr)) a->close_channel(id);
  }

  AppHandlePtr app;  // empty once closed
  std::uint64_t id = 0;

 private:
  void drop() noexcept {
    try {
      close();
    } catch (const std::exception&) {
      // Only the page's bookkeeping is lost: it keeps one callback that nothing calls.
    }
  }
};

// Takes every call on the page's command road and answers it, a name that is not a command
// with "Command <name> not found"; a shell only hands calls over.
using CommandHandler =
    std::function<void(const AppHandlePtr&, const std::string& name, Json args, std::shared_ptr<Resolver>)>;
using SetupHook = std::function<void(const AppHandlePtr&)>;

// How long a shell whose loop ended waits for the back end's work in flight (a snapshot
// being built) before the process ends anyway.
inline constexpr std::chrono::seconds STOP_GRACE{2};

// Called once on the main thread when the shell's event loop has ended (the last window
// closed, desk-driver's input ended), before the runner returns: ends the back end's own
// threads and waits until the deadline for them. False when something still ran then; the
// shell then also waits for its runtime's work until the same deadline, and when anything is
// still running it ends the process without tearing down what that work may use.
using StopHook = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

// The services the shell offers the page, in the order they are added.
enum class Service { Updater, Process, Dialog };

// What the back end hands a shell to run.
struct Builder {
  std::vector<Service> services;
  ManagedState state;
  CommandHandler handler;
  SetupHook setup;
  StopHook stop;

  Builder& service(Service s) {
    services.push_back(s);
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state.manage(std::move(value));
    return *this;
  }
  Builder& invoke_handler(CommandHandler h) {
    handler = std::move(h);
    return *this;
  }
  Builder& on_setup(SetupHook h) {
    setup = std::move(h);
    return *this;
  }
  Builder& on_stop(StopHook h) {
    stop = std::move(h);
    return *this;
  }
};

// The application configuration the shell opens its windows from (built at start).
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // page path under the application's origin, e.g. "index.html"
  int width = 0, height = 0, min_width = 0, min_height = 0;
};
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string updater_endpoint;  // the update manifest's HTTPS address
  std::string updater_pubkey;    // the minisign public key every update must be signed with
  std::string download_site;     // where users download the latest version by hand
  bool dev_server = false;       // load the page from the loopback development server
  std::string dev_url;           // e.g. "http://127.0.0.1:1420"
};

// Runs the shell's event loop on the calling thread until it ends. The error says why the shell
// could not start or run.
using ShellRunner = std::function<quarnel_base::Result<quarnel_base::Done>(Builder, AppConfig)>;

}  // namespace quarnel_desk::shell

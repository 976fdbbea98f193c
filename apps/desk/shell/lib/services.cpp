/*
 * Routes the page's reserved command names to the shell's updater, message dialog and relaunch
 * services, and serves each only when its service is listed as enabled. Update checks and installs
 * run as blocking work on the host and share one Updates record, so the offer stored by the last
 * check is what a later install fetches. Dialog arguments are parsed here and answered through the
 * host's callback, and relaunch calls the host directly.
 */
#include "desk/shell/lib/services.hpp"

#include <algorithm>
#include <mutex>

#include "desk/src/commands/args.hpp"

namespace quarnel_desk::window_shell::services {

using quarnel_base::Json;
using shell::Resolver;
using shell::Service;

namespace {

constexpr std::string_view CHECK = "plugin:updater|check";
constexpr std::string_view INSTALL = "plugin:updater|download_and_install";
constexpr std::string_view MESSAGE = "plugin:dialog|message";
constexpr std::string_view RELAUNCH = "plugin:process|relaunch";

// Absent notes or date become JSON null rather than being left out, e.g.
// {"version":"0.2.0","currentVersion":"0.1.1","body":null,"date":"2025-01-02T03:04:05Z"}.
Json offer(const updater::Update& u, const std::string& current) {
  Json out = Json::object();
  out["version"] = u.version;
  out["currentVersion"] = current;
  out["body"] = u.notes ? Json(*u.notes) : Json(nullptr);
  out["date"] = u.date ? Json(*u.date) : Json(nullptr);
  return out;
}

// {"title", "message", "kind", "buttons"}: kind "info" when absent, buttons optional.
quarnel_base::Result<dialog::Message, std::string> parse_message(const Json& args) {
  using commands::invalid_args_error;
  dialog::Message m;
  // Both keys are required and are checked title first; the first missing or non-text value ends
  // parsing.
  for (auto [key, out] : {std::pair{"title", &m.title}, std::pair{"message", &m.text}}) {
    const Json* v = quarnel_base::find(args, key);
    if (v == nullptr) return quarnel_base::Err{commands::missing_key_error(MESSAGE, key)};
    auto text = commands::read_text(*v);
    if (!text) return quarnel_base::Err{invalid_args_error(MESSAGE, key, text.error())};
    *out = std::move(*text);
  }
  // An explicit null is treated like a missing key; any text other than the three kind names is
  // refused.
  if (const Json* v = quarnel_base::find(args, "kind"); v != nullptr && !v->is_null()) {
    auto kind = commands::read_text(*v);
    if (!kind) return quarnel_base::Err{invalid_args_error(MESSAGE, "kind", kind.error())};
    if (*kind == "info") {
      m.kind = dialog::Kind::Info;
    } else if (*kind == "warning") {
      m.kind = dialog::Kind::Warning;
    } else if (*kind == "error") {
      m.kind = dialog::Kind::Error;
    } else {
      return quarnel_base::Err{
          invalid_args_error(MESSAGE, "kind", "unknown variant, expected `info`, `warning` or `error`")};
    }
  }
  if (const Json* v = quarnel_base::find(args, "buttons"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      return quarnel_base::Err{invalid_args_error(MESSAGE, "buttons", "expected an array of strings")};
    }
    // One element that is not text rejects the whole call, so no partial button list reaches the
    // dialog.
    for (const Json& b : *v) {
      auto label = commands::read_text(b);
      if (!label) return quarnel_base::Err{invalid_args_error(MESSAGE, "buttons", label.error())};
      m.buttons.push_back(std::move(*label));
    }
  }
  return m;
}

}  // namespace

// Shared with the blocking work, which may outlive a call.
struct Services::Updates {
  updater::Settings settings;
  std::mutex mu;
  std::optional<updater::Update> offered;  // from the last check
  std::mutex installing;                   // one installation at a time
};

Services::Services(const std::vector<Service>& enabled, updater::Settings settings, Host host)
    : enabled_(enabled), host_(std::move(host)), updates_(std::make_shared<Updates>()) {
  updates_->settings = std::move(settings);
}

bool Services::enabled(Service s) const {
  return std::find(enabled_.begin(), enabled_.end(), s) != enabled_.end();
}

void Services::handle(const std::string& name, const Json& args, const std::shared_ptr<Resolver>& resolver) {
  if ((name == CHECK || name == INSTALL) && enabled(Service::Updater)) {
    // The shared_ptr is captured by value, so the Updates record stays alive while the work runs,
    // even if the Services object is destroyed first.
    host_.spawn_blocking([updates = updates_, resolver, check = name == CHECK] {
      if (check) {
        auto got = updater::check(updates->settings);
        if (!got) return resolver->reject(got.error());
        {
          std::lock_guard lock(updates->mu);
          // A failed check returns before this and keeps the previous offer; a successful check
          // that finds nothing stores an empty optional, which clears it.
          updates->offered = *got;
        }
        return resolver->resolve(*got ? offer(**got, updates->settings.current_version) : Json(nullptr));
      }
      std::optional<updater::Update> offered;
      {
        std::lock_guard lock(updates->mu);
        // The offer is copied under mu and the lock is released before the download, so a
        // concurrent check never waits on a long install.
        offered = updates->offered;
      }
      if (!offered) return resolver->reject("no update was offered by a previous check");
      // This lock is held through the whole download and install, so a second install request
      // waits until the first one finishes.
      std::lock_guard lock(updates->installing);
      auto installed = updater::download_and_install(updates->settings, *offered);
      if (!installed) return resolver->reject(installed.error());
      resolver->resolve(nullptr);
    });
    return;
  }
  if (name == MESSAGE && enabled(Service::Dialog)) {
    auto message = parse_message(args);
    if (!message) return resolver->reject(message.error());
    host_.show_message(*message, [resolver](std::optional<std::string> clicked) {
      resolver->resolve(clicked ? Json(*clicked) : Json(nullptr));
    });
    return;
  }
  if (name == RELAUNCH && enabled(Service::Process)) {
    auto started = host_.relaunch();
    if (!started) return resolver->reject(started.error());
    relaunching_.push_back(resolver);
    return;
  }
  // Also reached for disabled services, so the page cannot tell a disabled service from an unknown
  // name.
  resolver->reject("Command " + name + " not found");
}

}  // namespace quarnel_desk::window_shell::services

#pragma once
// The shell's own services for the page: the updater, message dialogs and relaunch, answered
// under the reserved names that the page wire routes here.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/shell/lib/dialog.hpp"
#include "desk/shell/lib/updater.hpp"
#include "desk/src/shell.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::window_shell::services {

// What the services need from the window shell; the GTK shell provides it, tests fake it.
struct Host {
  // On the main thread; done is called once, on the main thread.
  std::function<void(const dialog::Message&, std::function<void(std::optional<std::string>)>)> show_message;
  std::function<void(std::function<void()>)> spawn_blocking;
  // Starts the new program and ends this one. An error text when the new program cannot start.
  std::function<quarnel_base::Result<quarnel_base::Done>()> relaunch;
};

class Services {
 public:
  Services(const std::vector<shell::Service>& enabled, updater::Settings settings, Host host);

  // On the main thread. A reserved name that names no service, or one that was not
  // registered, is refused like an unknown command.
  void handle(const std::string& name, const quarnel_base::Json& args,
              const std::shared_ptr<shell::Resolver>& resolver);

 private:
  struct Updates;
  bool enabled(shell::Service s) const;

  std::vector<shell::Service> enabled_;
  Host host_;
  std::shared_ptr<Updates> updates_;
  // A relaunch that succeeded is never answered: the page is about to go.
  std::vector<std::shared_ptr<shell::Resolver>> relaunching_;
};

}  // namespace quarnel_desk::window_shell::services

#pragma once
// Process entry of quarnel-desk: the command-line telemetry mode or the desktop.
#include <cstddef>
#include <functional>
#include <string>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk {

// Returns the process's exit status. `runner` is the shell that runs the event loop.
int main(int argc, char** argv, shell::ShellRunner runner);

// Starts the desktop: application state, builder, configuration, then the runner on the
// calling thread. Returns the exit status once the runner returns.
int run(shell::ShellRunner runner);

// The builder with the services, the managed states, the command handler and the setup hook.
shell::Builder make_builder(const AppState& state);

inline constexpr std::size_t CONFIG_STACK_BYTES = 8 * 1024 * 1024;

// Runs `make` on a thread of its own with a stack of `stack_bytes` and waits for it. The error
// is the fatal line to print: the thread could not be created, or `make` threw.
quarnel_base::Result<shell::AppConfig> build_config_on_thread(const std::function<shell::AppConfig()>& make,
                                                              std::size_t stack_bytes = CONFIG_STACK_BYTES);

}  // namespace quarnel_desk

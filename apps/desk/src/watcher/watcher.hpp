#pragma once
// Pushes live events while the agents' files change under the workspace state root.
#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"

namespace quarnel_desk::watcher {

// Starts the watcher's own thread and returns at once.
void start_file_watcher(shell::AppHandlePtr app, commands::AppState state);

}  // namespace quarnel_desk::watcher

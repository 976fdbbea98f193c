#include "desk/src/watcher/watcher.hpp"

namespace quarnel_desk::watcher {

// Stand-in until the watcher lands.
void start_file_watcher(shell::AppHandlePtr, commands::AppState) {}

}  // namespace quarnel_desk::watcher

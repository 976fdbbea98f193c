#pragma once
// The process service: relaunch the application with the arguments it was started with.
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_desk::shell::process {

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> split_cmdline(std::string_view raw);

// Starts a new copy of this program; the caller then ends the event loop. Returns an error
// text, empty when the new process started.
std::string spawn_self();

}  // namespace quarnel_desk::shell::process

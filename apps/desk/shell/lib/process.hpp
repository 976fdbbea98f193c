#pragma once
// The process service: relaunch the application with the arguments it was started with.
#include <string>
#include <string_view>
#include <vector>

#include "quarnel-base/result.hpp"

namespace quarnel_desk::window_shell::process {

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> split_cmdline(std::string_view raw);

// This program's file as it was named the first time anyone asked (the shell asks at start);
// empty when it cannot be found. Once an update has replaced the file, /proc/self/exe names
// the old one, deleted, so a relaunch must not start that.
const std::string& program_path();

// Starts program_path() anew with this process's arguments and environment; the caller then
// ends this one. Done once the new process has started, else the reason as a display text.
quarnel_base::Result<quarnel_base::Done> spawn_self();

}  // namespace quarnel_desk::window_shell::process

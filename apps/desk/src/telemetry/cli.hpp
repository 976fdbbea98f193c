#pragma once
#include <string>
#include <vector>

namespace quarnel_desk::telemetry {

// The command-line mode: `args` are the arguments after "telemetry". Returns the exit status.
int run_cli(const std::vector<std::string>& args);

}  // namespace quarnel_desk::telemetry

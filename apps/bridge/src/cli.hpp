#pragma once
// The command line of quarnel-bridge: the four invocations the dashboard makes.
#include <ostream>
#include <string>
#include <vector>

namespace quarnel_bridge::cli {

// The usage text, printed on a wrong command line.
std::string usage();

// Runs one invocation (the arguments after the program name), writing its JSON report to
// out and any message to err; the exit status: 0 done, 1 failed, 2 a wrong command line.
// The project is --project-dir for quota-balance, else PROJECT_ROOT when set and not empty,
// else the working directory; the workspace state directory is the one of that project.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quarnel_bridge::cli

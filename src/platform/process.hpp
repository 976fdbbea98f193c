#pragma once
// Child programs: start with arguments and environment changes, collect both outputs whole,
// report the exit code or the ending signal. A time limit kills the child's whole process
// group and reaps it, so a hung program cannot pile up processes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel-base/result.hpp"

namespace quarnel_platform::process {

struct Spec {
  // argv[0] is searched on PATH when it holds no "/".
  std::vector<std::string> argv;
  // Empty: the caller's working directory.
  std::filesystem::path cwd;
  // Applied in order to the caller's environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Written to standard input, which is then closed; nullopt: standard input is /dev/null.
  std::optional<std::string> input;
  // Start the child in a session of its own (it then leads its own process group either way).
  bool new_session = false;
  std::optional<std::chrono::milliseconds> time_limit;
};

struct Output {
  std::optional<int> exit_code;  // nullopt when a signal ended it
  int signal = 0;                // the ending signal, 0 after a normal exit
  bool timed_out = false;        // the limit passed; the child was killed
  std::string out;
  std::string err;
};

// The error is the system's text for a child that could not be started.
quarnel_base::Result<Output, std::string> run(const Spec& spec);

// The caller's environment with `changes` applied, as NAME=value texts.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace quarnel_platform::process

#pragma once
// Runs the simulator and git as child processes: whole outputs, exit status, a time limit.
// desk-driver is started only through the desk-driver suite's helpers (desk-driver/driver.hpp).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace snapshot_scenario {

struct RunResult {
  int exit_code = -1;   // -1 when the child did not exit normally
  int term_signal = 0;  // the signal that ended it, 0 otherwise
  bool timed_out = false;
  std::string out;
  std::string err;
};

using quarnel_platform::process::EnvChanges;

// Changes to the current environment: each NAME of unset removed, each "NAME=value" of set applied.
EnvChanges environment_with(const std::vector<std::string>& set, const std::vector<std::string>& unset = {});

// Runs argv[0] (searched on PATH when it holds no "/") in cwd, feeding input on standard input
// and closing it; kills the child's process group when limit passes.
RunResult run_program(const std::vector<std::string>& argv, const EnvChanges& env,
                      const std::filesystem::path& cwd, const std::string& input,
                      std::chrono::milliseconds limit);

// A child left running with its outputs discarded; stop() signals it and reaps it.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const EnvChanges& env);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool started() const { return child_.pid() > 0; }
  // Sends sig and waits up to limit; the exit code, or nullopt when it did not exit normally
  // in time (it is then killed).
  std::optional<int> stop(int sig, std::chrono::milliseconds limit);

 private:
  quarnel_platform::process::Child child_;
};

using quarnel_base::testing::TempDir;

}  // namespace snapshot_scenario

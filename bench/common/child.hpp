#pragma once
// A program driven over pipes: lines to its standard input, lines from its standard output.
// Every wait has a limit, and a child still running when its handle goes is killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace bench {

using quarnel_platform::process::EnvChanges;

class Child {
 public:
  // argv[0] is a path. env is applied to this process's environment (nullopt removes);
  // standard error goes to err_file, or stays this process's when it is empty.
  Child(const std::vector<std::string>& argv, const EnvChanges& env = {},
        const std::filesystem::path& err_file = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return child_.pid() > 0; }
  pid_t pid() const { return child_.pid(); }
  // False when the child no longer reads its input.
  bool send(std::string_view line);
  void close_input();
  // The next output line without its line feed; nullopt at the end of the output or when
  // `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // True once read_line met the end of the output.
  bool output_closed() { return !child_.output(); }
  // The wait status once it exits within `limit`; otherwise it is killed and nullopt returned.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  quarnel_platform::process::Child child_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ already known to hold no line feed
};

// The path of the running program, to start it again in another role.
std::filesystem::path self_exe();

}  // namespace bench

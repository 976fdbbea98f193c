/*
 * Relaunches the running program: program_path reads the executable's link target on its first
 * call and caches it, split_cmdline turns the kernel's NUL-separated argument block into a list,
 * and spawn_self starts the cached path with those arguments and inherited standard streams, then
 * releases the child so it can outlive this process.
 */
#include "desk/shell/lib/process.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"

namespace quarnel_desk::window_shell::process {

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    // A trailing NUL leaves raw empty after remove_prefix, so "a\0b\0" gives two arguments, while
    // "a\0\0b" keeps the empty middle one.
    auto end = raw.find('\0');
    args.emplace_back(raw.substr(0, end));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return args;
}

const std::string& program_path() {
  static const std::string path = [] {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : target.string();
  }();
  return path;
}

quarnel_base::Result<quarnel_base::Done> spawn_self() {
  const std::string& program = program_path();
  if (program.empty()) return quarnel_base::Err{"cannot relaunch: cannot find this program's file"};
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  std::vector<std::string> args = split_cmdline(raw.str());
  // Any non-empty read yields at least one element, so this fires only when the read produced no
  // bytes.
  if (args.empty()) return quarnel_base::Err{"cannot read this program's arguments"};
  quarnel_platform::process::StartSpec spec;
  spec.argv = std::move(args);
  spec.program = program;
  spec.in = spec.out = spec.err = quarnel_platform::process::Stdio::Inherit;
  auto child = quarnel_platform::process::start(spec);
  if (!child) return quarnel_base::Err{"cannot relaunch: " + child.error()};
  child->release();  // the new process outlives this one
  return quarnel_base::Done{};
}

}  // namespace quarnel_desk::window_shell::process

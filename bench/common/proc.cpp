/*
 * Reads Linux /proc for a live process's memory, descriptors and threads. It also pulls an integer
 * out of a JSON line by plain text search and turns a wait status into words. run_to_end runs a
 * program to its end and converts the kernel's resource usage for it into milliseconds and MiB.
 */
#include "common/proc.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/stats.hpp"
#include "quarnel-base/testing/peak_memory.hpp"

namespace bench {

ProcFigures read_proc(pid_t pid) {
  ProcFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream s(dir + "/status");
  for (std::string line; std::getline(s, line);) {
    // VmRSS is given in kB, so "VmRSS:   20480 kB" gives 20.0 MiB. stod skips the leading spaces
    // and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  // One entry per open descriptor. If the directory cannot be read, fds stays 0.
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++f.fds;
  return f;
}

std::optional<long long> number_after(const std::string& line, std::string_view key) {
  // The pattern only matches with no space between the key's closing quote and the colon, and the
  // first occurrence wins, even inside a nested object.
  const std::string pat = "\"" + std::string(key) + "\":";
  const auto at = line.find(pat);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const char* start = line.c_str() + at + pat.size();
  const long long v = std::strtoll(start, &end, 10);
  // A value that does not start with digits, such as a string or an object, gives nullopt.
  if (end == start) return std::nullopt;
  return v;
}

std::string ending_text(const std::optional<int>& status, const std::string& none) {
  if (status && WIFEXITED(*status)) return "exited " + std::to_string(WEXITSTATUS(*status));
  if (status && WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return none;
}

namespace {

double ms_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

}  // namespace

RunCost run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunCost out;
  const auto t0 = Clock::now();
  const auto run = quarnel_base::testing::run_to_its_end(argv, env);
  // A run that could not be made returns every field at its default: ok false and all costs zero.
  if (!run) return out;
  out.wall_ms = ms_since(t0);
  out.ok = WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
  out.system_ms = ms_of(run->usage.ru_stime);
  // cpu_ms counts user plus system time, so system_ms is always a part of it.
  out.cpu_ms = ms_of(run->usage.ru_utime) + out.system_ms;
  out.peak_mib = static_cast<double>(run->usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return out;
}

}  // namespace bench

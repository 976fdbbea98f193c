#pragma once
// Shared by the scenarios: where the simulator is and how a workspace is generated.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child.hpp"

namespace snapshot_scenario {

std::filesystem::path simulator_bin();

// A workspace in a temporary folder: project, home, and the state root under home (so the
// state root passes the under-home test without lifting it).
struct SimWorkspace {
  TempDir tmp;
  std::filesystem::path project() const { return tmp.path() / "project"; }
  std::filesystem::path home() const { return tmp.path() / "home"; }
  std::filesystem::path state() const { return home() / ".quarnel-state" / "sim"; }
  // Runs the simulator with these extra arguments; the result of the run.
  RunResult generate(const std::vector<std::string>& extra) const;
};

// Every regular file under dir (relative path → bytes), folders named in skip left out.
std::map<std::string, std::string> file_tree(const std::filesystem::path& dir,
                                             const std::vector<std::string>& skip = {});

}  // namespace snapshot_scenario

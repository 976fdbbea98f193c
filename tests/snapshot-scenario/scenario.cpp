/*
 * Locates the simulator in the build tree and runs it over a SimWorkspace's project, state and
 * home folders. It also flattens a folder into a map from relative path to bytes, so a test can
 * compare two whole workspaces with one equality.
 */
#include "scenario.hpp"

#include "quarnel-base/agent_file.hpp"

namespace snapshot_scenario {

namespace fs = std::filesystem;

fs::path simulator_bin() {
  return fs::path(QUARNEL_BINARY_DIR) / "tools" / "workspace-sim" / "workspace-sim";
}

RunResult SimWorkspace::generate(const std::vector<std::string>& extra) const {
  std::vector<std::string> argv{simulator_bin().string(), "--project", project().string(), "--state",
                                state().string(),         "--home",    home().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The extra arguments follow the folder flags. The run starts in the temporary folder with the
  // environment unchanged and a two-minute limit.
  return run_program(argv, environment_with({}), tmp.path(), "", std::chrono::seconds(120));
}

std::map<std::string, std::string> file_tree(const fs::path& dir, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // If dir cannot be opened, ec is set and the loop never runs, giving an empty map. An error
  // later in the walk stops it with the map built so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    bool skipped = false;
    // Skip names are compared with the whole relative path, so ".git" drops only the top-level
    // entry of that name. Disabling recursion keeps its contents out as well.
    for (const auto& s : skip) skipped = skipped || rel == s;
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    // A file that cannot be read is kept as "<unreadable>" rather than left out, so it still
    // counts in comparisons.
    if (it->is_regular_file()) out[rel] = quarnel_base::read_file_bytes(it->path()).value_or("<unreadable>");
  }
  return out;
}

}  // namespace snapshot_scenario

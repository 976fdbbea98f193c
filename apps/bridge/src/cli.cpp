/*
 * Dispatches each bridge command to its report or key probe and prints the result as one line of
 * JSON on out. run checks the command name and its arguments first. It then picks the project:
 * --project-dir for quota-balance, otherwise PROJECT_ROOT or the working directory. For the
 * reports that read workspace state, it changes into that directory before asking for the state
 * root. Exit status is 0 on success, 1 when a report or the output fails, and 2 on a wrong command
 * line, which also prints the usage text; exceptions from any command become failures.
 */
#include "bridge/src/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "bridge/src/keys.hpp"
#include "bridge/src/reports.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_bridge::cli {

namespace fs = std::filesystem;
using quarnel_base::Json;

namespace {

// An empty PROJECT_ROOT counts as unset; if the working directory cannot be read, "." is used
// instead.
fs::path project_from_environment() {
  const char* root = std::getenv("PROJECT_ROOT");
  if (root && *root) return root;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

// The workspace state root follows the git worktree of the working directory, so the
// project's own is found from inside it.
quarnel_base::Result<fs::path> state_root_of(const fs::path& project) {
  // chdir changes the working directory for the whole process, so it has to come before
  // workspace_state_root, which resolves from it; the process stays in the project for the rest of
  // the run.
  if (::chdir(project.c_str()) != 0)
    return quarnel_base::Err{"cannot enter the project " + project.string() + ": " + std::strerror(errno)};
  auto root = quarnel_workspace_state::workspace_state_root();
  if (!root) return quarnel_base::Err{"workspace state root: " + root.error().message()};
  return *root;
}

int print(std::ostream& out, const Json& doc) {
  out << doc.dump() << "\n";
  // The stream state after the write decides the exit status, so a failed write such as a closed
  // pipe gives 1 even though the report was built.
  return out ? 0 : 1;
}

int fail(std::ostream& err, const std::string& what) {
  err << "quarnel-bridge: " << what << "\n";
  return 1;
}

// Status 2 tells the caller the command line itself was wrong, as opposed to a failed report (1).
int wrong(std::ostream& err, const std::string& what) {
  err << "quarnel-bridge: " << what << "\n" << usage();
  return 2;
}

int governance(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool include_closed = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--include-closed") {
      include_closed = true;
    } else if (args[i] == "--format" && i + 1 < args.size() && args[i + 1] == "json") {
      ++i;
    } else {
      return wrong(err, "governance-metrics: unexpected argument " + args[i]);
    }
  }
  auto root = state_root_of(project_from_environment());
  if (!root) return fail(err, root.error());
  return print(out, reports::governance_metrics(*root, include_closed));
}

}  // namespace

std::string usage() {
  return "usage:\n"
         "  quarnel-bridge quota-balance --project-dir DIR [--status]\n"
         "  quarnel-bridge governance-metrics [--format json] [--include-closed]\n"
         "  quarnel-bridge verify-mainline-tier MAIN_LINE_ID\n"
         "  quarnel-bridge probe-api-keys --json\n";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return wrong(err, "no command given");
  const std::string& cmd = args[0];
  try {
    if (cmd == "quota-balance") {
      std::optional<fs::path> project;
      for (std::size_t i = 1; i < args.size(); ++i) {
        // A --project-dir with no value after it fails this test and is rejected below; when it is
        // repeated, the last one wins; --status is accepted and has no effect.
        if (args[i] == "--project-dir" && i + 1 < args.size()) {
          project = args[++i];
        } else if (args[i] != "--status") {
          return wrong(err, "quota-balance: unexpected argument " + args[i]);
        }
      }
      if (!project) return wrong(err, "quota-balance needs --project-dir DIR");
      auto report = reports::quota_balance(*project);
      return report ? print(out, *report) : fail(err, report.error());
    }
    if (cmd == "governance-metrics") return governance(args, out, err);
    if (cmd == "verify-mainline-tier") {
      // Exactly one argument after the command, and it must not be empty.
      if (args.size() != 2 || args[1].empty())
        return wrong(err, "verify-mainline-tier needs one main-line id");
      auto root = state_root_of(project_from_environment());
      if (!root) return fail(err, root.error());
      auto report = reports::verify_mainline_tier(*root, args[1]);
      return report ? print(out, *report) : fail(err, report.error());
    }
    if (cmd == "probe-api-keys") {
      if (args.size() != 2 || args[1] != "--json") return wrong(err, "probe-api-keys needs --json");
      try {
        // On an exception out still gets "[]", so the reader of stdout always has a JSON array;
        // the status is still 1.
        return print(out, keys::probe_all(keys::default_settings(project_from_environment())));
      } catch (const std::exception& e) {
        out << "[]\n";
        return fail(err, std::string("cannot probe the keys: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    // Exceptions from any other command print nothing on out, only the command name and the
    // message on err.
    return fail(err, cmd + ": " + e.what());
  }
  // Reached only when no command name matched; a matched command always returns above.
  return wrong(err, "unknown command " + cmd);
}

}  // namespace quarnel_bridge::cli

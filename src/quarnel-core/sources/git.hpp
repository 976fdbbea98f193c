#pragma once
// The project's git activity: the branch, the commits of the last eight hours, the latest one.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::git {

using quarnel_base::Json;

// What one reading may take, its three calls together: a git that hangs (a stale network
// mount, a lock held for ever) holds a snapshot no longer than this.
inline constexpr std::chrono::milliseconds TIME_LIMIT{10000};

// Runs git with these arguments in the project directory, standard input closed. Its standard
// output, invalid UTF-8 replaced and trimmed, or "" when git cannot be started, fails, is
// ended by a signal or outlasts the time limit. The repository's configuration is written by
// the agents, so git is told, above that configuration, not to show signatures (which runs the
// configured signature program) and not to start a file-system monitor.
std::string run(const std::filesystem::path& project_dir, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit = TIME_LIMIT);

// {"branch": the current branch or "unknown", "commits_8h": commits of the last eight hours,
// "last_commit": "<age> · <subject>" of the latest commit, at most 140 characters, or ""}.
// Never fails: outside a repository it is "unknown", 0 and "". The calls share the time
// limit; one that would start after it has passed is not started and gives "".
Json info(const std::filesystem::path& project_dir);
Json info_within(const std::filesystem::path& project_dir, std::chrono::milliseconds time_limit);

}  // namespace quarnel_core::sources::git

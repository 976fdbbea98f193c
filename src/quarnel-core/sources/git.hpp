#pragma once
// The project's git activity: the branch, the commits of the last eight hours, the latest one.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::git {

using quarnel_base::Json;

// What one reading may take, its three calls together (they run at once): a git that hangs (a
// stale network mount, a lock held for ever) holds a snapshot no longer than this.
inline constexpr std::chrono::milliseconds TIME_LIMIT{10000};

// Runs git with these arguments in the project directory, standard input closed. Its standard
// output, invalid UTF-8 replaced and trimmed, or "" when git cannot be started, fails, is
// ended by a signal or outlasts the time limit. The repository's configuration is written by
// the agents, so git is told, above that configuration, not to show signatures (which runs the
// configured signature program) and not to start a file-system monitor.
std::string run(const std::filesystem::path& project_dir, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit = TIME_LIMIT);

// An answer is given again for no longer than this without running git. Within it the parts
// that follow the clock alone (the commit's relative age, commits leaving the eight hours) may
// lag; every change in the repository's files is seen at once. Every watcher push reads git,
// so this holds git to a few runs a minute whatever the push rate.
inline constexpr std::chrono::seconds REUSE_WITHIN{10};

// A file git's answer depends on that changed less than this before a reading may change again
// without its change time showing it (coarse clock ticks; file systems that keep whole or even
// seconds), so an answer read then is not given again.
inline constexpr std::chrono::seconds SETTLED_AFTER{2};

// {"branch": the current branch or "unknown", "commits_8h": commits of the last eight hours,
// "last_commit": "<age> · <subject>" of the latest commit, at most 140 characters, or ""}.
// Never fails: outside a repository it is "unknown", 0 and "". The calls run at the same time
// under the one time limit; a call still running when it passes is killed and gives "".
//
// info gives the answer of its last reading of the same project again, within REUSE_WITHIN,
// while none of the files that answer depends on has changed: HEAD, the branch it names (loose
// or packed), the index, the repository's configuration and history rewrites (shallow, grafts,
// replacements), in the worktree's own git folder and the shared one. The answer is kept only
// when all three calls succeeded and every one of those files could be looked at and had
// settled (SETTLED_AFTER) by the time the reading began.
Json info(const std::filesystem::path& project_dir);
// The same, with `now` as the wall-clock time the reading begins at.
Json info_at(const std::filesystem::path& project_dir, std::chrono::system_clock::time_point now);
// Runs git every time and keeps nothing.
Json info_within(const std::filesystem::path& project_dir, std::chrono::milliseconds time_limit);

}  // namespace quarnel_core::sources::git

#pragma once
// How long each agent has been silent on disk: its codex log and its session transcript.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel_core::log_activity {

// Short code -> whole seconds since the agent's last activity; only agents with at least
// one usable activity file have an entry.
using LogActivity = std::map<std::string, std::uint64_t>;

// Never fails: an unresolvable workspace state root gives an empty map.
LogActivity build_log_activity(const std::filesystem::path& project_dir);

// A session id file holds one id of a few dozen characters; a larger file is unreadable.
inline constexpr std::size_t SESSION_ID_MAX_BYTES = std::size_t{64} << 10;

// The role's session id from signals/<role>.continue_session_id, else .session_id: the
// trimmed content when it is non-empty ASCII letters, digits and "-".
std::optional<std::string> role_session_id(const std::filesystem::path& signals_dir, std::string_view role);

// The folder of the project's session transcripts: .claude/projects/<project_slug> in home.
std::filesystem::path transcripts_dir(const std::filesystem::path& home,
                                      const std::filesystem::path& project_dir);

// The role's session transcript in that folder: its session id followed by ".jsonl"; nullopt
// without a valid session id.
std::optional<std::filesystem::path> session_transcript(const std::filesystem::path& transcripts,
                                                        const std::filesystem::path& signals_dir,
                                                        std::string_view role);

namespace detail {
// A path under the workspace state root, or nullopt when the root cannot be resolved.
using StatePath = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;
// build_log_activity with its surroundings passed in; home is nullopt when HOME is unset
// or not valid UTF-8.
LogActivity build_log_activity(const std::filesystem::path& project_dir, const StatePath& state_path,
                               const std::optional<std::filesystem::path>& home, std::int64_t now);
}  // namespace detail

}  // namespace quarnel_core::log_activity

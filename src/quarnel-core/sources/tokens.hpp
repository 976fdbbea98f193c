#pragma once
// Tokens the agents used over the last 30 minutes and 8 hours, per model provider and per
// agent: from each role's session transcript, from the codex logs and, only when those two
// give nothing, from usage records in any log of the workspace's logs folder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::tokens {

using quarnel_base::Json;

// The provider of a model name: the first of claude, codex, kimi, glm, deepseek and minimax
// whose substrings the ASCII-lower-cased name holds; nullopt for none.
std::optional<std::string_view> classify_model(std::string_view model);

// The role's session transcript, from its session id files; nullopt when the workspace state
// root, a valid session id or HOME is missing.
std::optional<std::filesystem::path> session_jsonl_for_role(const std::filesystem::path& project_dir,
                                                            std::string_view role);

// by_provider_30m, by_provider_8h (always the six providers), by_role_30m, by_role_8h (short
// code, or the raw role without one, to output tokens) and any_found. Never fails.
Json scan(const std::filesystem::path& project_dir);

// Where a scan looks, resolved by the caller.
struct Places {
  std::optional<std::filesystem::path> signals;      // nullopt: no transcript is read
  std::optional<std::filesystem::path> transcripts;  // the project's transcript folder; nullopt without HOME
  std::optional<std::filesystem::path> logs;         // nullopt: no codex or usage log is read
};

// The scan at `now`. What the already-read part of each file contributes is kept process-wide,
// per file, and only bytes appended since are read; a file that shrank, was replaced or was
// rewritten (its change time tells, whatever its size and modification time say) is read again
// whole, and so is one that a scan read within a tick of the file clock after it changed, at
// the next scan that finds it unchanged. A last line without its line end counts as it stands
// and is read again from its start once the file grows; a line of more than 16 MiB never counts
// and is not held. The answer is the one scan_uncached gives; after an edit inside the part
// already read that is followed by growth, it is so once the file is read whole again, within
// READ_EVERY_FILE_WHOLE_WITHIN.
Json scan_at(const Places& places, std::int64_t now);
// The same, with the clock that spaces the whole reads given (steady_clock's now above).
Json scan_at(const Places& places, std::int64_t now, std::chrono::steady_clock::time_point clock);

// The same, reading every file whole and keeping nothing.
Json scan_uncached(const Places& places, std::int64_t now);

// How long a kept state may stand for the part of its file it read before the file is read
// whole again, for the change that nothing but the bytes shows: an edit in place followed by an
// append passes for growth alone. The snapshot's answer for the tokens lives no shorter, so a
// fresh one is a full read's.
inline constexpr std::chrono::seconds READ_EVERY_FILE_WHOLE_WITHIN{15};

// How many transcript records the scans keep between calls.
std::size_t remembered_records();

// No input at all.
Json empty_result();

}  // namespace quarnel_core::sources::tokens

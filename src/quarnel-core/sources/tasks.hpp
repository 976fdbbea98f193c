#pragma once
// The agents' task records (bus/tasks/<id>.json), condensed for the snapshot.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::tasks {

using quarnel_base::Json;

// completed_30m, completed_8h, pending_by_agent, blocked_list (at most five, longest
// blocked first), current_tasks, review_queue, total, duration_p50_sec, duration_p95_sec,
// duration_sample_n; then blocked_total (every blocked record) and blocked_agents (the
// short codes of every blocked record's assignee, first-met order). Never fails: without
// a readable bus/tasks folder it is the zero shape. project_dir is unused.
Json scan(const std::filesystem::path& project_dir);

// The same over an already resolved folder, at the given time. A file is read again only when
// its identity, size or modification time changed since a scan last read it (records are
// kept process-wide, for the files present); the answer is the one a full read would give.
Json scan_dir(const std::filesystem::path& tasks_dir, std::int64_t now);

// The same, reading and parsing every file.
Json scan_dir_uncached(const std::filesystem::path& tasks_dir, std::int64_t now);

// How many records the scans keep between calls.
std::size_t remembered_records();

// The zero shape.
Json empty_result();

// The first of the two keys holding a non-empty string, else "".
std::string first_nonempty(const Json& task, std::string_view first, std::string_view second);

// RFC 3339 date-time with offset to whole Unix seconds; nullopt when empty or unparsable.
std::optional<std::int64_t> iso_to_ts(std::string_view text);

}  // namespace quarnel_core::sources::tasks

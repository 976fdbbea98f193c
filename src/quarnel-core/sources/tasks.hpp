#pragma once
// The agents' task records (bus/tasks/<id>.json), condensed for the snapshot.
#include <chrono>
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

// The same over an already resolved folder, at the given time; the answer is the one a full
// read would give. Records are kept process-wide, for the files present. A file is read again
// only when it changed since a scan last read it: when the folder's journal (inotify) names
// it, or, where the journal cannot answer for it, when its identity, size, modification time or
// change time changed. Where the journal answers for the folder, only what it names is looked
// at, and the folder is listed again only when a record may have come or moved in the listing
// (a record renamed over in place, or one removed, costs no listing); every file is looked at
// when it lost track, when the folder is another one, and every few seconds all the same.
Json scan_dir(const std::filesystem::path& tasks_dir, std::int64_t now);

// A task record is a few kilobytes at most; a file far larger is no record, and every reader of
// one counts it unreadable (a sparse file can claim gigabytes at no cost to its writer).
inline constexpr std::size_t RECORD_MAX_BYTES = std::size_t{16} << 20;

// How long the journal alone may answer for the files before every file is looked at again, for
// the writes no notification shows (one through a link made later outside the folder, or a
// shared mapping): such a write is in every scan made this long after it.
inline constexpr std::chrono::seconds LOOK_AT_EVERY_FILE_WITHIN{3};

// What the last scan_dir did: whether it looked at every file, how many it looked up without
// reading, how many it read, and how many times it listed the folder.
struct ScanWork {
  bool whole = false;
  std::size_t looked_up = 0;
  std::size_t read = 0;
  std::size_t listings = 0;
};
ScanWork last_scan_work();

// Makes the next scan_dir look at every file, as it does every few seconds on its own.
void look_at_every_file_next();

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

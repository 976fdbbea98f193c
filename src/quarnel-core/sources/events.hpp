#pragma once
// The agents' bus event log (bus/events.jsonl): its last hour summarised for the snapshot, and
// every event since a given time counted for the digest.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::events {

using quarnel_base::Json;

// scan reads only this much of the log's end, so its cost does not follow the log's size.
inline constexpr std::uint64_t TAIL_BYTES = 800'000;

// per_min_1h, per_min_30m, errors_1h, total_1h, top_kinds_1h (at most five), top_error_kinds_1h
// (at most three) over the events of the last hour in the log's last TAIL_BYTES. Never fails:
// without a readable log it is the zero shape. project_dir is unused.
Json scan(const std::filesystem::path& project_dir);

// since_ts, total, errors, by_kind, top_kinds (at most five) over every event of the log dated
// at or after since_ts. Never fails: without a readable log it is the empty shape. Read as
// scan_window_kept does, at the current time.
Json scan_window(std::int64_t since_ts);

// The same over an already resolved log, scan at the given time.
Json scan_file(const std::filesystem::path& log, std::int64_t now);
// The window read from the log's start, keeping nothing.
Json scan_window_file(const std::filesystem::path& log, std::int64_t since_ts);

// The window scan_window_file gives, from what the previous call kept of the same log: only the
// lines appended since are read. A log cut, replaced or written over in place (its change time
// tells, whatever its size and modification time say) is read whole again, as is the log for
// a start time before the moment `now` of the previous call, other than that call's own. A last
// line without its line end counts as it stands and is read again from its start next time.
// The digest moves its start time to the moment the user looked, so its calls read only what
// came since the one before.
Json scan_window_kept(const std::filesystem::path& log, std::int64_t since_ts, std::int64_t now);

// How many counts of one kind in one second scan_window_kept keeps at most: past them (events
// dated in the future, or a day of a busy log not looked at) it keeps the window for its own
// start time alone.
inline constexpr std::size_t WINDOW_SECOND_COUNTS_KEPT = std::size_t{1} << 16;

// Bytes of the log scan_window_kept has read, all calls together.
std::uint64_t window_bytes_read();

// The shapes without a log: every count 0, both rates the integer 0, no kinds.
Json zero_shape();
Json empty_window(std::int64_t since_ts);

}  // namespace quarnel_core::sources::events

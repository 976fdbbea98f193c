#pragma once
// The agents' bus event log (bus/events.jsonl): its last hour summarised for the snapshot, and
// every event since a given time counted for the digest.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::events {

using quarnel_base::Json;

// Event kinds counted as errors, compared exactly.
inline constexpr std::array<std::string_view, 6> ERROR_KINDS{
    "gate_failed",         "patrol_alert",       "plan_gate_reject", "daemon_respawn_triggered",
    "agent_spawn_blocked", "stuck_resolved_auto"};

// scan reads only this much of the log's end, so its cost does not follow the log's size.
inline constexpr std::uint64_t TAIL_BYTES = 800'000;

// per_min_1h, per_min_30m, errors_1h, total_1h, top_kinds_1h (at most five), top_error_kinds_1h
// (at most three) over the events of the last hour in the log's last TAIL_BYTES. Never fails:
// without a readable log it is the zero shape. project_dir is unused.
Json scan(const std::filesystem::path& project_dir);

// since_ts, total, errors, by_kind, top_kinds (at most five) over every event of the log dated
// at or after since_ts. Never fails: without a readable log it is the empty shape.
Json scan_window(std::int64_t since_ts);

// The same over an already resolved log, scan at the given time.
Json scan_file(const std::filesystem::path& log, std::int64_t now);
Json scan_window_file(const std::filesystem::path& log, std::int64_t since_ts);

// The shapes without a log: every count 0, both rates the integer 0, no kinds.
Json zero_shape();
Json empty_window(std::int64_t since_ts);

}  // namespace quarnel_core::sources::events

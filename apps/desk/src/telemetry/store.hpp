#pragma once
// The local usage record: a few named interface events with small scalar properties, kept in
// an SQLite file in the workspace state root for 90 days. Advisory data for tuning the
// interface, nothing more.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::telemetry {

using quarnel_base::Json;
template <class T>
using Result = quarnel_base::Result<T, std::string>;
using quarnel_base::Done;

// Rows older than this many seconds (90 days) are deleted after every insert.
inline constexpr std::int64_t TELEMETRY_RETENTION = 7776000;

// Whole Unix seconds; read once for the row's time and once more for the prune.
using Clock = std::function<std::int64_t()>;

Result<Done> record_event(std::string_view event, const Json& props, const Clock& now = {});
// The counts per event name, from `since_ts` on when given.
Result<Json> aggregate(std::optional<std::int64_t> since_ts);
// The summary text, every line ending in a line feed.
Result<std::string> report();
// Told of each row the export leaves out, with why.
using SkipFn = std::function<void(const std::string& why)>;
// Every row as one compact JSON line in time order, joined by line feeds, none after the last.
// The file can be written by others: a row that cannot be read back is left out, and `skipped`
// is told its position in time order (from 1) and the reason, as "row N: <reason>".
Result<std::string> export_jsonl(const SkipFn& skipped = {});

}  // namespace quarnel_desk::telemetry

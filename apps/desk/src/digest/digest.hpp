#pragma once
// The last-seen watermark of the digest: when the user last looked, in Unix seconds, kept in
// desk/digest-last-seen.json under the workspace state root and only ever replaced whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/result.hpp"

namespace quarnel_desk::digest {

inline constexpr std::string_view DESK_DIR = "desk";
inline constexpr std::string_view WATERMARK_FILE = "digest-last-seen.json";

// The watermark is one small object; a larger file is unreadable.
inline constexpr std::size_t WATERMARK_MAX_BYTES = std::size_t{64} << 10;

// nullopt when the state root cannot be resolved, the file cannot be read (or is larger than
// WATERMARK_MAX_BYTES) or is not JSON, or its last_seen_ts is not an integer that fits a signed
// 64-bit number.
std::optional<std::int64_t> read_last_seen();

// {"last_seen_ts":..,"updated_at_ms":..} written to a temporary file of its own and renamed over
// the watermark, so concurrent writers and readers only ever meet a whole file. The error text
// names the step that failed; the previous watermark is then untouched.
quarnel_base::Result<quarnel_base::Done> write_last_seen(std::int64_t last_seen_ts);

}  // namespace quarnel_desk::digest

#pragma once
// The Digest panel's two commands: what happened on the bus since the watermark, and moving
// the watermark to now.
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::commands {

// The event window since the watermark (or since now on a first run) with last_seen_ts,
// now_ts and first_run after its own keys. Never fails; the watermark does not move.
quarnel_base::Json qn_digest();

// Writes the current Unix second as the watermark and answers it.
quarnel_base::Result<quarnel_base::Json> qn_mark_seen();

}  // namespace quarnel_desk::commands

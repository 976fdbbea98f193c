/*
 * Builds the Digest panel's answers: the events scanned from the stored watermark, stamped with
 * both times and a first-run flag, and the step that moves that watermark to the current second.
 */
#include "desk/src/commands/digest.hpp"

#include "desk/src/digest/digest.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/sources/events.hpp"

namespace quarnel_desk::commands {

using quarnel_base::Err;
using quarnel_base::Json;

Json qn_digest() {
  const auto watermark = digest::read_last_seen();
  const std::int64_t now = quarnel_base::now_unix_secs();
  // With no watermark yet, the window starts at now.
  const std::int64_t since = watermark.value_or(now);
  Json report = quarnel_core::sources::events::scan_window(since);
  report["last_seen_ts"] = since;
  report["now_ts"] = now;
  report["first_run"] = !watermark.has_value();
  return report;
}

quarnel_base::Result<Json> qn_mark_seen() {
  const std::int64_t now = quarnel_base::now_unix_secs();
  if (auto written = digest::write_last_seen(now); !written) return Err{written.error()};
  return Json(now);
}

}  // namespace quarnel_desk::commands

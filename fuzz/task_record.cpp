// One task record (bus/tasks/<id>.json) beside a fixed one: as the snapshot condenses the
// folder, through its per-file cache and by a full read (the two must agree), and as the
// bridge's governance and tier reports count it. The same bytes as a record's time text.
#include <cstdint>

#include "bridge/src/reports.hpp"
#include "common.hpp"
#include "quarnel-core/sources/tasks.hpp"

namespace {
constexpr std::int64_t NOW = 1'800'001'800;  // 2027-01-15T08:30:00Z, the seeds' half hour
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tasks = quarnel_core::sources::tasks;
  const std::string_view text = quarnel_fuzz::text_of(data, size);
  const auto root = quarnel_fuzz::scratch() / "state";
  const auto dir = root / "bus" / "tasks";
  static const bool fixed_written = [&] {
    quarnel_fuzz::put(dir / "T-0.json",
                      R"({"id":"T-0","status":"blocked","assignee":"A2_COO","main_line_id":"ML-1",)"
                      R"("updated_at":"2027-01-15T08:00:00Z"})");
    return true;
  }();
  (void)fixed_written;
  quarnel_fuzz::put(dir / "T-1.json", text);

  const auto cached = tasks::scan_dir(dir, NOW);
  const auto full = tasks::scan_dir_uncached(dir, NOW);
  quarnel_fuzz::dumps(full);
  quarnel_fuzz::expect(cached == full, "the cached task scan differs from a full read");

  quarnel_fuzz::dumps(quarnel_bridge::reports::governance_metrics(root, true));
  quarnel_fuzz::dumps(quarnel_bridge::reports::governance_metrics(root, false));
  if (auto tier = quarnel_bridge::reports::verify_mainline_tier(root, "ML-1")) quarnel_fuzz::dumps(*tier);
  (void)tasks::iso_to_ts(text);
  return 0;
}

// One task record (bus/tasks/<id>.json) beside a fixed one: as the snapshot condenses the
// folder, through its per-file cache and by a full read (the two must agree), and as the
// bridge's governance and tier reports count it, reading one record at a time as they did
// reading every record whole. The same bytes as a record's time text.
#include <cstdint>

#include "bridge/src/reports.hpp"
#include "bridge/src/testing/whole_records.hpp"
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

  // The bridge reads one record at a time; what it reports must be what it reported when it
  // parsed every record whole.
  namespace reports = quarnel_bridge::reports;
  const auto whole = quarnel_bridge::testing::whole_records(root);
  for (bool closed : {true, false}) {
    const auto streamed = reports::governance_metrics(root, closed);
    quarnel_fuzz::dumps(streamed);
    quarnel_fuzz::expect(streamed.dump() == reports::governance_metrics(whole, closed).dump(),
                         "the governance report differs from the one over whole documents");
  }
  const auto tier = reports::verify_mainline_tier(root, "ML-1");
  const auto tier_whole = reports::verify_mainline_tier(whole, root, "ML-1");
  if (tier) quarnel_fuzz::dumps(*tier);
  quarnel_fuzz::expect(tier ? tier_whole && tier->dump() == tier_whole->dump()
                            : !tier_whole && tier.error() == tier_whole.error(),
                       "the tier report differs from the one over whole documents");
  (void)tasks::iso_to_ts(text);
  return 0;
}

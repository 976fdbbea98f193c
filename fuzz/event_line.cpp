// The bus event log: as the watcher tails it, as the snapshot and the digest count it, and as
// the bridge's tier report reads it. The tail must hand on the same events however the bytes
// arrive: in pieces the input chooses and read in small chunks, or in one write read at once.
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "bridge/src/reports.hpp"
#include "common.hpp"
#include "desk/src/watcher/event_log.hpp"
#include "quarnel-core/sources/events.hpp"

namespace {

using quarnel_base::Json;
using quarnel_desk::watcher::EventLogTail;

constexpr std::int64_t NOW = 1'800'001'800;  // 2027-01-15T08:30:00Z, the seeds' half hour

// The events a tail hands on for the log written in these pieces, a read after each. Line
// numbers count from 0 in every read, so a malformed line's number is left out.
std::vector<Json> tail(const std::filesystem::path& file, const std::vector<std::string_view>& pieces,
                       std::size_t chunk, std::size_t max_line) {
  quarnel_fuzz::put(file, "");
  EventLogTail t(file, chunk, max_line);
  t.start();
  std::vector<Json> out;
  for (std::string_view piece : pieces) {
    quarnel_fuzz::append(file, piece);
    t.read_new([&](Json event) {
      quarnel_fuzz::dumps(event);
      if (event.is_object() && event.contains("malformed")) event.erase("line_offset");
      out.push_back(std::move(event));
    });
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const auto max_line = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 7));
  for (auto& c : cuts) c = in.ConsumeIntegralInRange<std::size_t>(0, 256);
  const std::string log = in.ConsumeRemainingBytesAsString();

  std::vector<std::string_view> pieces;
  std::string_view rest = log;
  for (std::size_t c : cuts) {
    pieces.push_back(rest.substr(0, c));
    rest.remove_prefix(pieces.back().size());
  }
  pieces.push_back(rest);

  const auto& dir = quarnel_fuzz::scratch();
  const auto torn = tail(dir / "torn.jsonl", pieces, chunk, max_line);
  const auto whole = tail(dir / "whole.jsonl", {log}, EventLogTail::CHUNK_BYTES, max_line);
  quarnel_fuzz::expect(torn == whole, "the tail's events depend on how the log's bytes arrived");

  const auto root = dir / "state";
  static const bool tasks_written = [&] {
    quarnel_fuzz::put(root / "bus" / "tasks" / "T-1.json",
                      R"({"id":"T-1","main_line_id":"ML-1","status":"done","exit_code":0})");
    return true;
  }();
  (void)tasks_written;
  const auto events = root / "bus" / "events.jsonl";
  quarnel_fuzz::put(events, log);
  quarnel_fuzz::dumps(quarnel_core::sources::events::scan_file(events, NOW));
  quarnel_fuzz::dumps(quarnel_core::sources::events::scan_window_file(events, NOW - 3600));
  quarnel_fuzz::dumps(quarnel_core::sources::events::scan_window_file(events, 0));
  if (auto tier = quarnel_bridge::reports::verify_mainline_tier(root, "ML-1")) quarnel_fuzz::dumps(*tier);
  return 0;
}

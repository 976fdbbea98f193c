// The token sources: a role's session transcript, a codex log and a usage log, each written
// in two steps (the head, a scan, then the rest appended, another scan). The scan that keeps
// what it read and reads only what was appended must give what a full read gives.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "common.hpp"
#include "quarnel-core/sources/tokens.hpp"

namespace {

namespace tokens = quarnel_core::sources::tokens;

constexpr std::int64_t NOW = 1'800'001'800;  // 2027-01-15T08:30:00Z, the seeds' half hour

// A codex log counts by its modification time, so every file is dated a minute before NOW.
void date(const std::filesystem::path& file) {
  const timespec at[2] = {{NOW - 60, 0}, {NOW - 60, 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), at, 0) != 0) std::abort();
}

void agree(const tokens::Places& places, std::int64_t now) {
  const auto kept = tokens::scan_at(places, now);
  const auto full = tokens::scan_uncached(places, now);
  quarnel_fuzz::dumps(full);
  quarnel_fuzz::expect(kept == full, "the incremental token scan differs from a full read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto cut = in.ConsumeIntegral<std::uint16_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string_view head = std::string_view(text).substr(0, cut);
  const std::string_view tail = std::string_view(text).substr(head.size());

  const auto& dir = quarnel_fuzz::scratch();
  tokens::Places with_transcript{dir / "signals", dir / "transcripts", dir / "logs"};
  tokens::Places usage_only{std::nullopt, std::nullopt, dir / "usage-logs"};
  static const bool session_written = [&] {
    quarnel_fuzz::put(*with_transcript.signals / "A1_CEO.session_id", "s1\n");
    return true;
  }();
  (void)session_written;
  const std::filesystem::path files[] = {*with_transcript.transcripts / "s1.jsonl",
                                         *with_transcript.logs / "A1_CEO-codex.log",
                                         *usage_only.logs / "usage.log"};

  for (const auto& f : files) {
    quarnel_fuzz::put(f, head);
    date(f);
  }
  agree(with_transcript, NOW);
  agree(usage_only, NOW);
  for (const auto& f : files) {
    quarnel_fuzz::append(f, tail);
    date(f);
  }
  agree(with_transcript, NOW);
  agree(usage_only, NOW);
  return 0;
}

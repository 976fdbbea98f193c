#pragma once
// Incremental reading of bus/events.jsonl: only bytes added since the last read, and only
// whole lines. A line still being written (no line feed yet) is held back until its end
// arrives, so an agent's write that lands in two pieces is still one event.
//
// Lines are split by the one reader of the log the snapshot and the bridge use too.
//
// The log stays open between reads. Whether the path still names that file is judged by
// comparing the open file with the path, so a new log can never be taken for the old one
// (the old one's inode number cannot be handed out again while it is open), and lines
// written to the old file before it was replaced are still read. Reads go in bounded
// chunks, so memory does not follow the size of one append.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/line_reader.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_desk::watcher {

class EventLogTail {
 public:
  // How much is read from the file at once.
  static constexpr std::size_t CHUNK_BYTES = quarnel_base::LineReader::CHUNK_BYTES;
  // A line longer than this (far above any real event) becomes one malformed-line object;
  // only its first bytes are kept, for the preview.
  static constexpr std::size_t MAX_LINE_BYTES = quarnel_base::LineReader::MAX_LINE_BYTES;

  using Sink = std::function<void(quarnel_base::Json)>;

  explicit EventLogTail(std::filesystem::path file, std::size_t chunk_bytes = CHUNK_BYTES,
                        std::size_t max_line_bytes = MAX_LINE_BYTES);
  ~EventLogTail();
  EventLogTail(const EventLogTail&) = delete;
  EventLogTail& operator=(const EventLogTail&) = delete;

  // Starts at the file's current end, so lines already present are never pushed. A partial
  // last line is held back, whatever its length: it completes a line being written at start.
  void start();

  // Hands each line added since the last read to `sink` as it goes, parsed (or its
  // malformed-line object); blank lines yield nothing but keep their number. Numbers count
  // from 0 in every read.
  void read_new(const Sink& sink);
  std::vector<quarnel_base::Json> read_new();

  // True when the last read met a failure that did not show the log gone (the path could
  // not be looked at, a read failed): the offset was kept and a later read goes on from it.
  bool retry_due() const { return retry_due_; }

  std::uint64_t offset() const { return lines_.offset(); }
  std::size_t held_bytes() const { return lines_.held_bytes(); }

 private:
  struct Identity {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Identity&) const = default;
  };
  enum class Step { Done, Failed };

  void close_file();
  // Reads the open file from the offset to its current end; Failed leaves the offset where
  // the last whole chunk ended.
  Step read_open_file(const quarnel_base::LineReader::Sinks& sinks);

  std::filesystem::path file_;
  quarnel_base::LineReader lines_;
  quarnel_base::UniqueFd fd_;
  Identity identity_;
  std::size_t line_number_ = 0;
  bool retry_due_ = false;
};

}  // namespace quarnel_desk::watcher

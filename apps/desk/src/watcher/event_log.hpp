#pragma once
// Incremental reading of bus/events.jsonl: only bytes added since the last read, and only
// whole lines. A line still being written (no line feed yet) is held back until its end
// arrives, so an agent's write that lands in two pieces is still one event.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel-core/util/json.hpp"

namespace quarnel_desk::watcher {

class EventLogTail {
 public:
  explicit EventLogTail(std::filesystem::path file) : file_(std::move(file)) {}

  // Starts at the file's current end, so lines already present are never pushed. A partial
  // last line is held back: it completes a line that was being written at start.
  void start();

  // The lines added since the last read, each parsed (or its malformed-line object); blank
  // lines yield nothing but keep their number.
  std::vector<quarnel_core::Json> read_new();

  std::uint64_t offset() const { return offset_; }
  std::size_t held_bytes() const { return held_.size(); }

 private:
  struct Identity {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Identity&) const = default;
  };
  void reset();

  std::filesystem::path file_;
  std::uint64_t offset_ = 0;
  std::optional<Identity> identity_;
  std::string held_;
};

}  // namespace quarnel_desk::watcher

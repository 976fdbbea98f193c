#pragma once
// The one reader of a line-oriented log the agents append to (bus/events.jsonl): the snapshot's
// scans, the watcher's tail and the bridge's reports all split it here, so they agree on what a
// line is. The file is read in bounded chunks from an offset; a line is handed out once its line
// feed arrives, and the start of one that has none yet is held until it does (or until the
// reader is told the file has ended, for readers to which a last line without a line end
// counts). A line longer than the cap is never held whole: only its first bytes are kept, so
// memory stays within one chunk and one line's cap whatever the file holds. A hole in a sparse
// file reads as the zero bytes it stands for, counted without being read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quarnel_base {

class LineReader {
 public:
  // How much is read from the file at once.
  static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
  // Far above any real event line; a longer line is handed out as too long.
  static constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;
  // Bytes of a too-long line kept for a preview: 160 characters of up to four bytes each, with
  // room for white space before them.
  static constexpr std::size_t PREVIEW_BYTES = 1024;

  struct Options {
    std::size_t chunk_bytes = CHUNK_BYTES;
    std::size_t max_line_bytes = MAX_LINE_BYTES;
    // Every text handed out is followed by at least this many readable bytes (parsers that
    // read past a text's end need them).
    std::size_t padding = 0;
  };

  // Where the lines go. Each is called with the offset already past what it is handed, so one
  // that throws costs that text alone and nothing is handed out twice.
  struct Sinks {
    // A run of whole lines that one chunk holds, each with its line feed. When empty, those
    // lines go to `line` one by one.
    std::function<void(std::string_view)> lines;
    // One line without its line end (a "\r" before the line feed removed; a last line
    // without a line feed is handed out as it stands).
    std::function<void(std::string_view)> line;
    // A line longer than the cap: its first PREVIEW_BYTES at most. When empty, such a line is
    // passed over.
    std::function<void(std::string_view)> too_long;
  };

  enum class Step { Done, Failed };

  explicit LineReader(Options options);
  LineReader() : LineReader(Options{}) {}

  // Reads `fd` from the offset up to `end` (normally the file's length). Failed: a read
  // failed, and the offset stays where the last chunk handed out ended, with the line held
  // then still held, so a later read goes on from there.
  Step read(int fd, std::uint64_t end, const Sinks& sinks);
  // The file has ended: the line held, if any, is handed out as a last line.
  void finish(const Sinks& sinks);

  // Goes on from `offset` with no line held; with `skip_first`, what lies before the next line
  // feed (a line cut by the offset) is passed over.
  void restart(std::uint64_t offset, bool skip_first = false);
  // Goes on from the end of the file, `length` bytes long, holding its partial last line (one
  // being written now), whatever its length: its line feed completes it. False when a read
  // failed; nothing is held then.
  bool restart_at_end(int fd, std::uint64_t length);

  std::uint64_t offset() const { return offset_; }
  std::size_t held_bytes() const { return held_.size(); }
  std::size_t max_line_bytes() const { return options_.max_line_bytes; }

 private:
  void forget_line();
  void feed(std::string_view bytes, const Sinks& sinks);
  // Adds `n` bytes to the line being held; zero bytes (a hole) when `bytes` is null.
  void add_to_line(const char* bytes, std::uint64_t n);
  // Hands out a line: `line` itself, or the held one when `line` is null; `ended` when a line
  // feed ended it (not the end of the file).
  void end_line(const std::string_view* line, bool ended, const Sinks& sinks);

  Options options_;
  std::unique_ptr<char[]> chunk_;
  std::uint64_t offset_ = 0;
  std::string held_;       // the line being written: whole, or its first bytes when too long
  bool too_long_ = false;  // the held line passed the cap
  bool skipping_ = false;  // inside a cut line that is passed over
};

}  // namespace quarnel_base

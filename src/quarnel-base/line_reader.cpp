#include "quarnel-base/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "quarnel-base/io.hpp"

namespace quarnel_base {

namespace {

// The first byte at or after `pos` that is not inside a hole, capped at `end`. A hole holds
// only zero bytes, so it is counted without being read: a log that grows by a vast hole
// costs nothing to pass.
std::uint64_t next_data(int fd, std::uint64_t pos, std::uint64_t end) {
  const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (d < 0) return errno == ENXIO ? end : pos;  // ENXIO: a hole up to the end
  return std::min(static_cast<std::uint64_t>(d), end);
}

// The end of the data that lies before `pos`: `pos` itself unless the byte before it is in a
// hole, else where that hole starts.
std::uint64_t data_end_before(int fd, std::uint64_t pos) {
  if (next_data(fd, pos - 1, pos) == pos - 1) return pos;
  std::uint64_t last_end = 0;
  for (std::uint64_t p = 0; p < pos;) {
    const off_t d = ::lseek(fd, static_cast<off_t>(p), SEEK_DATA);
    if (d < 0 || static_cast<std::uint64_t>(d) >= pos) break;
    const off_t h = ::lseek(fd, d, SEEK_HOLE);
    if (h < 0) return pos;
    last_end = std::min(static_cast<std::uint64_t>(h), pos);
    p = static_cast<std::uint64_t>(h);
  }
  return last_end;
}

// Where the line that ends at `end` starts: after the last line feed before it, or 0.
// nullopt when a read fails.
std::optional<std::uint64_t> line_start_before(int fd, std::uint64_t end, std::size_t chunk) {
  std::string buf;
  for (std::uint64_t pos = end; pos > 0;) {
    const std::uint64_t data_end = data_end_before(fd, pos);
    if (data_end < pos) {
      pos = data_end;
      continue;
    }
    const std::uint64_t from = pos > chunk ? pos - chunk : 0;
    buf.resize(static_cast<std::size_t>(pos - from));
    if (read_full_at(fd, buf.data(), buf.size(), static_cast<off_t>(from)) !=
        static_cast<ssize_t>(buf.size()))
      return std::nullopt;
    const auto lf = buf.rfind('\n');
    if (lf != std::string::npos) return from + lf + 1;
    pos = from;
  }
  return 0;
}

}  // namespace

LineReader::LineReader(Options options) : options_(options) {
  options_.chunk_bytes = std::max<std::size_t>(1, options_.chunk_bytes);
}

void LineReader::forget_line() {
  if (held_.capacity() > options_.chunk_bytes) {
    std::string().swap(held_);  // a long line's memory is given back
  } else {
    held_.clear();
  }
  too_long_ = false;
}

void LineReader::restart(std::uint64_t offset, bool skip_first) {
  forget_line();
  offset_ = offset;
  skipping_ = skip_first;
}

bool LineReader::restart_at_end(int fd, std::uint64_t length) {
  restart(length);
  const auto from = line_start_before(fd, length, options_.chunk_bytes);
  if (!from) return false;
  if (*from == length) return true;
  const std::uint64_t len = length - *from;
  const bool too_long = len > options_.max_line_bytes;
  held_.resize(static_cast<std::size_t>(too_long ? std::min<std::uint64_t>(len, PREVIEW_BYTES) : len));
  if (read_full_at(fd, held_.data(), held_.size(), static_cast<off_t>(*from)) !=
      static_cast<ssize_t>(held_.size())) {
    forget_line();
    return false;
  }
  too_long_ = too_long;
  return true;
}

LineReader::Step LineReader::read(int fd, std::uint64_t end, const Sinks& sinks) {
  while (offset_ < end) {
    const std::uint64_t data = next_data(fd, offset_, end);
    if (data > offset_) {
      add_to_line(nullptr, data - offset_);
      offset_ = data;
      continue;
    }
    if (!chunk_) {
      // Zeroed, so the padding past a text is readable from the start.
      chunk_ = std::make_unique<char[]>(options_.chunk_bytes + options_.padding);
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(options_.chunk_bytes, end - offset_));
    const ssize_t got = read_full_at(fd, chunk_.get(), want, static_cast<off_t>(offset_));
    if (got < 0) return Step::Failed;
    if (got == 0) break;  // shrank meanwhile: the next read sees it
    feed(std::string_view(chunk_.get(), static_cast<std::size_t>(got)), sinks);
  }
  return Step::Done;
}

void LineReader::finish(const Sinks& sinks) {
  if (!skipping_ && (too_long_ || !held_.empty())) end_line(nullptr, false, sinks);
  skipping_ = false;
}

void LineReader::feed(std::string_view bytes, const Sinks& sinks) {
  // No line inside a chunk can pass the cap then, so runs need no look at their lengths.
  const bool runs = sinks.lines && options_.chunk_bytes <= options_.max_line_bytes;
  while (!bytes.empty()) {
    if (runs && !skipping_ && !too_long_ && held_.empty()) {
      if (const auto* last = static_cast<const char*>(::memrchr(bytes.data(), '\n', bytes.size()))) {
        const std::string_view run = bytes.substr(0, static_cast<std::size_t>(last + 1 - bytes.data()));
        offset_ += run.size();
        bytes.remove_prefix(run.size());
        sinks.lines(run);
        continue;
      }
    }
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      add_to_line(bytes.data(), bytes.size());
      offset_ += bytes.size();
      return;
    }
    offset_ += lf + 1;
    if (skipping_) {
      skipping_ = false;
    } else if (held_.empty() && !too_long_ && lf <= options_.max_line_bytes) {
      const std::string_view line = bytes.substr(0, lf);  // a whole line inside the chunk is not copied
      end_line(&line, true, sinks);
    } else {
      add_to_line(bytes.data(), lf);
      end_line(nullptr, true, sinks);
    }
    bytes.remove_prefix(lf + 1);
  }
}

void LineReader::add_to_line(const char* bytes, std::uint64_t n) {
  if (skipping_) return;
  auto append = [&](std::uint64_t k) {
    if (bytes) {
      held_.append(bytes, static_cast<std::size_t>(k));
    } else {
      held_.append(static_cast<std::size_t>(k), '\0');
    }
  };
  if (!too_long_ && held_.size() + n <= options_.max_line_bytes) {
    append(n);
    return;
  }
  if (!too_long_) {
    too_long_ = true;
    if (held_.size() > PREVIEW_BYTES) {
      held_.resize(PREVIEW_BYTES);
      held_.shrink_to_fit();
    }
  }
  // Past the cap only the preview grows, so a line or a hole of any size costs at most that.
  append(std::min<std::uint64_t>(n, PREVIEW_BYTES - std::min(PREVIEW_BYTES, held_.size())));
}

void LineReader::end_line(const std::string_view* line, bool ended, const Sinks& sinks) {
  struct Forget {
    LineReader* reader;
    ~Forget() { reader->forget_line(); }
  } forget{this};
  if (too_long_) {
    if (sinks.too_long) sinks.too_long(held_);
    return;
  }
  if (!line) held_.reserve(held_.size() + options_.padding);
  std::string_view text = line ? *line : std::string_view(held_);
  if (ended && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  sinks.line(text);
}

}  // namespace quarnel_base

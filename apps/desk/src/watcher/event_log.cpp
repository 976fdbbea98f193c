#include "desk/src/watcher/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desk/src/watcher/payloads.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/result.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_desk::watcher {

namespace {

// Bytes of a too-long line kept for its preview: 160 characters of up to four bytes each,
// with room for white space before them.
constexpr std::size_t PREVIEW_BYTES = 1024;

bool means_gone(int err) { return err == ENOENT || err == ENOTDIR; }
// A failed open that shows no log at the path: nothing there, or not a regular file.
bool means_no_log(int err) { return means_gone(err) || err == EISDIR || err == ENOTSUP; }

// The log is written by the agents, so it is opened as every agent file is (without blocking,
// kept only when it is a regular file). Anything else at the path counts as no log.
quarnel_base::Result<quarnel_base::UniqueFd, int> open_log(const std::filesystem::path& path,
                                                           struct stat& st) {
  return quarnel_base::open_agent_file_at(AT_FDCWD, path.c_str(), true, &st);
}

// Reads up to `n` bytes at `at`; fewer when the file ends first; -1 on a read error.
ssize_t read_at(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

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
    if (read_at(fd, buf.data(), buf.size(), from) != static_cast<ssize_t>(buf.size())) return std::nullopt;
    const auto lf = buf.rfind('\n');
    if (lf != std::string::npos) return from + lf + 1;
    pos = from;
  }
  return 0;
}

}  // namespace

EventLogTail::EventLogTail(std::filesystem::path file, std::size_t chunk_bytes, std::size_t max_line_bytes)
    : file_(std::move(file)),
      chunk_bytes_(std::max<std::size_t>(1, chunk_bytes)),
      max_line_bytes_(max_line_bytes) {}

EventLogTail::~EventLogTail() { close_file(); }

void EventLogTail::close_file() { fd_.reset(); }

void EventLogTail::forget_line() {
  if (held_.capacity() > chunk_bytes_) {
    std::string().swap(held_);  // a long line's memory is given back
  } else {
    held_.clear();
  }
  too_long_ = false;
}

void EventLogTail::start() {
  close_file();
  forget_line();
  offset_ = 0;
  retry_due_ = false;
  struct stat st {};
  auto fd = open_log(file_, st);
  if (!fd) return;
  fd_ = std::move(fd).value();
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  offset_ = static_cast<std::uint64_t>(st.st_size);
  hold_partial_line_at_start(offset_);
}

void EventLogTail::hold_partial_line_at_start(std::uint64_t length) {
  const auto from = line_start_before(fd_.get(), length, chunk_bytes_);
  if (!from || *from == length) return;
  const std::uint64_t len = length - *from;
  const bool too_long = len > max_line_bytes_;
  held_.resize(static_cast<std::size_t>(too_long ? std::min<std::uint64_t>(len, PREVIEW_BYTES) : len));
  if (read_at(fd_.get(), held_.data(), held_.size(), *from) != static_cast<ssize_t>(held_.size())) {
    forget_line();
    return;
  }
  too_long_ = too_long;
}

std::vector<quarnel_base::Json> EventLogTail::read_new() {
  std::vector<quarnel_base::Json> out;
  read_new([&out](quarnel_base::Json v) { out.push_back(std::move(v)); });
  return out;
}

void EventLogTail::read_new(const Sink& sink) {
  retry_due_ = false;
  line_number_ = 0;
  struct stat at_path {};
  bool gone = false;
  if (::stat(file_.c_str(), &at_path) != 0) {
    if (!means_gone(errno)) {
      // The path cannot be looked at just now (a folder being swapped, a loop of links):
      // nothing says the log changed, so the offset is kept and the path is looked at again
      // later. The open file is still the log as far as anyone can tell.
      if (fd_) read_open_file(sink);
      retry_due_ = true;
      return;
    }
    gone = true;
  } else if (!S_ISREG(at_path.st_mode)) {
    gone = true;
  }

  if (fd_) {
    const Identity at{static_cast<std::uint64_t>(at_path.st_dev), static_cast<std::uint64_t>(at_path.st_ino)};
    if (!gone && at == identity_) {
      retry_due_ = read_open_file(sink) == Step::Failed;
      return;
    }
    // Replaced or removed: what was written to the old file before that is still read, then
    // the path is read from its first byte. A partial last line of the old file has no end
    // to wait for and is dropped.
    read_open_file(sink);
    close_file();
    forget_line();
    offset_ = 0;
  }
  if (gone) {
    forget_line();
    offset_ = 0;
    return;
  }

  struct stat st {};
  auto fd = open_log(file_, st);
  if (!fd) {
    if (means_no_log(fd.error())) {
      forget_line();
      offset_ = 0;
    } else {
      retry_due_ = true;
    }
    return;
  }
  fd_ = std::move(fd).value();
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  retry_due_ = read_open_file(sink) == Step::Failed;
}

EventLogTail::Step EventLogTail::read_open_file(const Sink& sink) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Step::Failed;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < offset_) {
    // Truncated: read again from the first byte; a partial line of the old content is dropped.
    offset_ = 0;
    forget_line();
  }
  std::string buf;
  while (offset_ < length) {
    const std::uint64_t data = next_data(fd_.get(), offset_, length);
    if (data > offset_) {
      add_to_line(nullptr, data - offset_);
      offset_ = data;
      continue;
    }
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes_, length - offset_)));
    const ssize_t got = read_at(fd_.get(), buf.data(), buf.size(), offset_);
    if (got < 0) return Step::Failed;
    if (got == 0) break;  // shrank meanwhile: the next read sees it
    feed(std::string_view(buf.data(), static_cast<std::size_t>(got)), sink);
  }
  return Step::Done;
}

// Moves the offset past each line before it is handed on, so a sink that throws costs that
// line alone and nothing is pushed twice.
void EventLogTail::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      add_to_line(bytes.data(), bytes.size());
      offset_ += bytes.size();
      return;
    }
    offset_ += lf + 1;
    if (held_.empty() && !too_long_ && lf <= max_line_bytes_) {
      end_line(bytes.substr(0, lf), sink);  // a whole line inside the chunk is not copied
    } else {
      add_to_line(bytes.data(), lf);
      end_line(held_, sink);
    }
    bytes.remove_prefix(lf + 1);
  }
}

void EventLogTail::add_to_line(const char* bytes, std::uint64_t n) {
  auto append = [&](std::uint64_t k) {
    if (bytes) {
      held_.append(bytes, static_cast<std::size_t>(k));
    } else {
      held_.append(static_cast<std::size_t>(k), '\0');
    }
  };
  if (!too_long_ && held_.size() + n <= max_line_bytes_) {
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
  // Past the limit only the preview grows, so a line or a hole of any size costs at most that.
  append(std::min<std::uint64_t>(n, PREVIEW_BYTES - std::min(PREVIEW_BYTES, held_.size())));
}

void EventLogTail::end_line(std::string_view line, const Sink& sink) {
  struct Forget {
    EventLogTail* tail;
    ~Forget() { tail->forget_line(); }
  } forget{this};
  const std::size_t number = line_number_++;
  if (too_long_) {
    const std::string preview = quarnel_base::lossy_utf8(held_);
    sink(malformed_line(number, quarnel_base::trim(preview),
                        "line is longer than " + std::to_string(max_line_bytes_) + " bytes"));
    return;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto v = parse_event_line(line, number)) sink(std::move(*v));
}

}  // namespace quarnel_desk::watcher

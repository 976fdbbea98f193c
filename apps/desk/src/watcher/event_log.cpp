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

bool means_gone(int err) { return err == ENOENT || err == ENOTDIR; }
// A failed open that shows no log at the path: nothing there, or not a regular file.
bool means_no_log(int err) { return means_gone(err) || err == EISDIR || err == ENOTSUP; }

// The log is written by the agents, so it is opened as every agent file is (without blocking,
// kept only when it is a regular file). Anything else at the path counts as no log.
quarnel_base::Result<quarnel_base::UniqueFd, int> open_log(const std::filesystem::path& path,
                                                           struct stat& st) {
  return quarnel_base::open_agent_file_at(AT_FDCWD, path.c_str(), true, &st);
}

}  // namespace

EventLogTail::EventLogTail(std::filesystem::path file, std::size_t chunk_bytes, std::size_t max_line_bytes)
    : file_(std::move(file)), lines_({chunk_bytes, max_line_bytes, 0}) {}

EventLogTail::~EventLogTail() { close_file(); }

void EventLogTail::close_file() { fd_.reset(); }

void EventLogTail::start() {
  close_file();
  lines_.restart(0);
  retry_due_ = false;
  struct stat st {};
  auto fd = open_log(file_, st);
  if (!fd) return;
  fd_ = std::move(fd).value();
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  lines_.restart_at_end(fd_.get(), static_cast<std::uint64_t>(st.st_size));
}

std::vector<quarnel_base::Json> EventLogTail::read_new() {
  std::vector<quarnel_base::Json> out;
  read_new([&out](quarnel_base::Json v) { out.push_back(std::move(v)); });
  return out;
}

void EventLogTail::read_new(const Sink& sink) {
  retry_due_ = false;
  line_number_ = 0;
  quarnel_base::LineReader::Sinks sinks;
  sinks.line = [&](std::string_view line) {
    const std::size_t number = line_number_++;
    if (auto v = parse_event_line(line, number)) sink(std::move(*v));
  };
  sinks.too_long = [&](std::string_view preview) {
    const std::size_t number = line_number_++;
    const std::string text = quarnel_base::lossy_utf8(preview);
    sink(malformed_line(number, quarnel_base::trim(text),
                        "line is longer than " + std::to_string(lines_.max_line_bytes()) + " bytes"));
  };
  struct stat at_path {};
  bool gone = false;
  if (::stat(file_.c_str(), &at_path) != 0) {
    if (!means_gone(errno)) {
      // The path cannot be looked at just now (a folder being swapped, a loop of links):
      // nothing says the log changed, so the offset is kept and the path is looked at again
      // later. The open file is still the log as far as anyone can tell.
      if (fd_) read_open_file(sinks);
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
      retry_due_ = read_open_file(sinks) == Step::Failed;
      return;
    }
    // Replaced or removed: what was written to the old file before that is still read, then
    // the path is read from its first byte. A partial last line of the old file has no end
    // to wait for and is dropped.
    read_open_file(sinks);
    close_file();
    lines_.restart(0);
  }
  if (gone) {
    lines_.restart(0);
    return;
  }

  struct stat st {};
  auto fd = open_log(file_, st);
  if (!fd) {
    if (means_no_log(fd.error())) {
      lines_.restart(0);
    } else {
      retry_due_ = true;
    }
    return;
  }
  fd_ = std::move(fd).value();
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  retry_due_ = read_open_file(sinks) == Step::Failed;
}

EventLogTail::Step EventLogTail::read_open_file(const quarnel_base::LineReader::Sinks& sinks) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Step::Failed;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Truncated: read again from the first byte; a partial line of the old content is dropped.
  if (length < lines_.offset()) lines_.restart(0);
  return lines_.read(fd_.get(), length, sinks) == quarnel_base::LineReader::Step::Failed ? Step::Failed
                                                                                         : Step::Done;
}

}  // namespace quarnel_desk::watcher

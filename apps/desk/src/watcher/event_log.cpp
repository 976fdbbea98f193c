#include "desk/src/watcher/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desk/src/watcher/payloads.hpp"
#include "quarnel-core/util/text.hpp"

namespace quarnel_desk::watcher {

namespace {

// How far back from the end start() looks for the start of a partial last line.
constexpr std::uint64_t kStartScan = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads [from, to); fewer bytes when the file shrank meanwhile; nullopt on a read error.
std::optional<std::string> read_range(int fd, std::uint64_t from, std::uint64_t to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

void EventLogTail::reset() {
  offset_ = 0;
  identity_.reset();
  held_.clear();
}

void EventLogTail::start() {
  reset();
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  offset_ = length;
  identity_ = Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const std::uint64_t from = length > kStartScan ? length - kStartScan : 0;
  auto tail = read_range(fd.get(), from, length);
  if (!tail || tail->size() != length - from) return;
  const auto lf = tail->rfind('\n');
  if (lf != std::string::npos) {
    held_ = tail->substr(lf + 1);
  } else if (from == 0) {
    held_ = std::move(*tail);
  }
}

std::vector<quarnel_core::Json> EventLogTail::read_new() {
  std::vector<quarnel_core::Json> out;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    reset();
    return out;
  }
  struct stat st {};
  std::uint64_t length = 0;
  std::optional<Identity> identity;
  if (::fstat(fd.get(), &st) == 0) {
    length = static_cast<std::uint64_t>(st.st_size);
    identity = Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  // A shorter file was truncated; another inode is a new log renamed over the old one. Both
  // are read from their first byte, and a partial line of the old content is dropped.
  std::uint64_t start = offset_;
  if (length < offset_ || (identity && identity_ && *identity != *identity_)) {
    start = 0;
    held_.clear();
  }
  auto chunk = read_range(fd.get(), start, length);
  identity_ = identity;
  if (!chunk) {
    offset_ = length;
    held_.clear();
    return out;
  }
  offset_ = start + chunk->size();

  std::string text = std::move(held_);
  held_.clear();
  text += *chunk;
  const auto lf = text.rfind('\n');
  if (lf == std::string::npos) {
    held_ = std::move(text);
    return out;
  }
  held_ = text.substr(lf + 1);
  text.resize(lf + 1);
  const auto lines = quarnel_core::util::split_lines(text);
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto v = parse_event_line(lines[i], i)) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace quarnel_desk::watcher

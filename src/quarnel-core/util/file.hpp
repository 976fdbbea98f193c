#pragma once
// The one way in to the agents' files. They are written by other programs, so a name that
// should hold a small record may hold anything: a FIFO that no one writes (an open() that
// waits for ever), a link to a device that never ends, a folder. Only regular files are
// read; the rest is unreadable, as a missing file is.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "quarnel-core/result.hpp"

namespace quarnel_core::util {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens for reading without waiting (a FIFO with no writer answers at once) and keeps the
// descriptor only when, links followed, it is a regular file. The error is an errno: the
// open's own, EISDIR for a folder, and ENOTSUP for a FIFO, a device or a socket (reading
// such a file as a record is not supported).
Result<UniqueFd, int> open_agent_file(const std::filesystem::path& path);

// The same for `name` inside the folder open as dir_fd; a link in place of the file is
// refused (ELOOP) when follow_links is false. `st`, when given, receives the status of what
// was opened.
Result<UniqueFd, int> open_agent_file_at(int dir_fd, const char* name, bool follow_links,
                                         struct stat* st = nullptr);

// What tells one version of a file from another without reading it: the file (device and inode),
// its size and its modification time.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool same_file(const FileVersion& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const FileVersion&) const = default;
};
FileVersion version_of(const struct stat& st);

// Everything from the descriptor's current position to its end.
Result<std::string, int> read_to_end(int fd);

}  // namespace quarnel_core::util

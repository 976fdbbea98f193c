/*
 * Owns descriptors, opens agent files so only regular files come back, takes a file's version from
 * its status, and reads a descriptor to its end.
 */
#include "quarnel-core/util/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarnel_core::util {

// Closes any descriptor already held before taking fd; -1 leaves the object empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd, int> open_agent_file_at(int dir_fd, const char* name, bool follow_links,
                                         struct stat* st_out) {
  // O_NOCTTY: a link to a terminal must not become this process's controlling terminal.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, name, flags));
  if (!fd) return Err{errno};
  struct stat st;
  // The type is judged on the opened descriptor, not the name, so renaming after the open cannot
  // change what is read.
  if (::fstat(fd.get(), &st) != 0) return Err{errno};
  if (S_ISDIR(st.st_mode)) return Err{EISDIR};
  if (!S_ISREG(st.st_mode)) return Err{ENOTSUP};
  if (st_out) *st_out = st;
  return fd;
}

Result<UniqueFd, int> open_agent_file(const std::filesystem::path& path) {
  return open_agent_file_at(AT_FDCWD, path.c_str(), true);
}

FileVersion version_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

Result<std::string, int> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried; any other error drops what was read.
      if (errno == EINTR) continue;
      return Err{errno};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quarnel_core::util

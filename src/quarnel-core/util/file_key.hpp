#pragma once
// What tells one version of an agent's file from another without reading it, for the scans
// that keep what they read between calls.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "quarnel-base/io.hpp"

namespace quarnel_core::util {

// The file (device and inode), its size, its modification time and its change time. The
// modification time alone can be put back by any writer (a rewrite in place of the same size
// with the old time restored looks untouched); the change time is stamped by the kernel at
// every write, link or change of times, and no writer can set it, so it also catches writes
// through a link that lives elsewhere.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  long ctime_nsec = 0;
  bool same_file(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const FileKey&) const = default;
};

inline FileKey file_key_of(const struct stat& st) {
  return {st.st_dev,          st.st_ino,
          st.st_size,         static_cast<std::int64_t>(st.st_mtim.tv_sec),
          st.st_mtim.tv_nsec, static_cast<std::int64_t>(st.st_ctim.tv_sec),
          st.st_ctim.tv_nsec};
}

inline constexpr std::int64_t NS_PER_SEC = 1'000'000'000;

// The clock that stamps a file's change time.
inline std::int64_t coarse_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * NS_PER_SEC + t.tv_nsec;
}

// Whether what was read at read_at_ns (taken before the file's status `st`) can stand for the
// file for as long as its key is unchanged. Every change stamps the file's change time with the
// coarse clock, cut to the file system's granularity, so a write that lands just after the read
// can leave the key as it was; a file whose change time is not clearly before the read must be
// read again. The change time decides, not the modification time: a writer can put the latter
// back, or ahead. A time without nanoseconds comes from a file system that keeps whole seconds
// (or two), which needs the wider margin.
inline bool changed_before(const struct stat& st, std::int64_t read_at_ns) {
  const std::int64_t limit = read_at_ns - (st.st_ctim.tv_nsec == 0 ? 2 * NS_PER_SEC : NS_PER_SEC / 100);
  const std::int64_t sec = st.st_ctim.tv_sec;
  return sec < limit / NS_PER_SEC || (sec == limit / NS_PER_SEC && st.st_ctim.tv_nsec < limit % NS_PER_SEC);
}

// Identity, size and times alone can be fooled: a file system may hand a freed inode to the
// next file made, so a replacement looks like the same file grown, and a file cut to nothing
// and written again looks grown too. Before what was read of a file is built on, the first and
// the last bytes of the part already read must still be what they were.
inline constexpr std::size_t PREFIX_PROOF_BYTES = 4096;

// The first and the last PREFIX_PROOF_BYTES (at most) of the file's first `end` bytes; empty
// when a read fails, which no kept proof equals once there is something to prove.
inline std::string prefix_proof(int fd, std::uint64_t end) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end, PREFIX_PROOF_BYTES));
  std::string out(2 * n, '\0');
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t at = half == 0 ? 0 : end - n;
    if (quarnel_base::read_full_at(fd, out.data() + half * n, n, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(n))
      return {};
  }
  return out;
}

}  // namespace quarnel_core::util

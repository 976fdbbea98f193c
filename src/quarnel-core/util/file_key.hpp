#pragma once
// What tells one version of an agent's file from another without reading it, for the scans
// that keep what they read between calls.
#include <sys/stat.h>

#include <cstdint>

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

}  // namespace quarnel_core::util

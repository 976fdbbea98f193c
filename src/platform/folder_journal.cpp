#include "platform/folder_journal.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "quarnel-base/io.hpp"

namespace quarnel_platform {

namespace {

// Every change to an entry's bytes, times, permissions or name. Opens and reads are left out:
// the one who reads the folder would otherwise fill the queue with its own reads. A write
// through a shared mapping raises no event of its own, only its close does.
constexpr std::uint32_t MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_EXCL_UNLINK;
constexpr std::uint32_t ENTRY_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

constexpr std::uint64_t EXT = 0xEF53;  // ext2, ext3, ext4
constexpr std::uint64_t XFS = 0x58465342;

std::uint64_t file_system_of(int fd) {
  struct statfs s {};
  if (::fstatfs(fd, &s) != 0) return 0;
  return static_cast<std::uint32_t>(s.f_type);
}

// File systems where every change is made through this kernel, so inotify sees each one.
bool local_file_system(std::uint64_t type) {
  switch (type) {
    case EXT:
    case XFS:
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

}  // namespace

bool FolderJournal::arm(int dir_fd) {
  disarm();
  struct stat st {};
  const std::uint64_t type = file_system_of(dir_fd);
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode) || !local_file_system(type)) return false;
  quarnel_base::UniqueFd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd) return false;
  // Through the open descriptor, so the watch lands on the folder that is open, whatever the
  // path names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
  const int wd = ::inotify_add_watch(ifd.get(), self.c_str(), MASK);
  if (wd < 0) return false;
  struct stat watched {};
  if (::stat(self.c_str(), &watched) != 0 || watched.st_dev != st.st_dev || watched.st_ino != st.st_ino)
    return false;
  ifd_ = std::move(ifd);
  wd_ = wd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Both write the new target into the existing entry; others (btrfs, tmpfs) give the name a
  // new place, at one end of the listing.
  renames_keep_place_ = type == EXT || type == XFS;
  broken_ = false;
  return true;
}

void FolderJournal::disarm() {
  ifd_.reset();
  wd_ = -1;
  broken_ = false;
}

FolderJournal::Changes FolderJournal::take(int dir_fd) {
  Changes out;
  if (!ifd_) return out;
  out.renames_keep_place = renames_keep_place_;
  struct stat st {};
  // A folder removed while it is held open keeps its identity but has no link left.
  bool lost = ::fstat(dir_fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_nlink == 0;
  alignas(inotify_event) std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = quarnel_base::retry_eintr([&] { return ::read(ifd_.get(), buf.data(), buf.size()); });
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {  // the interface failed: nothing it says can be trusted any more
      broken_ = true;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + off, sizeof ev);
      const char* name = buf.data() + off + sizeof(inotify_event);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if (ev.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF) ||
          ev.wd != wd_ || ev.len == 0 || name[0] == '\0') {
        broken_ = true;  // the queue dropped events, or the folder itself changed
        continue;
      }
      if (ev.mask & ENTRY_EVENTS) out.entries = true;
      if (ev.mask & IN_CREATE) out.created.emplace(name);
      if (ev.mask & IN_MOVED_TO) out.renamed_onto.emplace(name);
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) out.went.emplace(name);
      out.names.emplace(name);
    }
  }
  lost = lost || broken_;
  if (lost) {
    // Once broken, the journal stays lost until it is armed again.
    out.entries = true;
    out.names.clear();
    out.created.clear();
    out.renamed_onto.clear();
    out.went.clear();
  }
  out.lost = lost;
  return out;
}

}  // namespace quarnel_platform

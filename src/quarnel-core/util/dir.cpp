/*
 * Lists a folder's direct children and reads one child file whole into a reused buffer. Both
 * for_each_child overloads hand their stream to list_children, which owns and closes it, passes
 * each entry to visit with the stream's descriptor, and looks up any type the listing leaves
 * unknown without following links. read_child_bytes opens through open_agent_file_at with links
 * refused and reads in growing chunks, keeping padding spare.
 */
#include "quarnel-core/util/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/io.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_core::util {

namespace {

// FIFOs, devices and sockets all become Other here, as in the d_type switch.
EntryType type_from_mode(mode_t m) {
  if (S_ISREG(m)) return EntryType::Regular;
  if (S_ISDIR(m)) return EntryType::Directory;
  if (S_ISLNK(m)) return EntryType::Symlink;
  return EntryType::Other;
}

quarnel_base::Result<quarnel_base::Done, int> list_children(
    DIR* opened, const std::function<void(const DirEntry&)>& visit) {
  // Owning the stream closes it, and its descriptor with it, on every way out of the loop.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, ::closedir);
  DIR* d = dir.get();
  const int fd = ::dirfd(d);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;  // end, or an unreadable rest of the listing
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    EntryType type;
    switch (e->d_type) {
      case DT_REG:
        type = EntryType::Regular;
        break;
      case DT_DIR:
        type = EntryType::Directory;
        break;
      case DT_LNK:
        type = EntryType::Symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a separate look-up.
        struct stat st;
        // An entry that vanished or cannot be looked up is skipped rather than reported.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = type_from_mode(st.st_mode);
        break;
      }
      default:
        type = EntryType::Other;
        break;
    }
    // name points into the dirent, which the next readdir may overwrite, so visit must copy it to
    // keep it.
    visit(DirEntry{fd, name, type});
  }
  return quarnel_base::Done{};
}

}  // namespace

quarnel_base::Result<quarnel_base::Done, int> for_each_child(
    const std::filesystem::path& dir, const std::function<void(const DirEntry&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return quarnel_base::Err{errno};
  return list_children(d, visit);
}

quarnel_base::Result<quarnel_base::Done, int> for_each_child(
    int dir_fd, const std::function<void(const DirEntry&)>& visit) {
  // Listing a duplicate leaves dir_fd open, since closedir closes only the copy; CLOEXEC keeps the
  // copy out of child processes.
  quarnel_base::UniqueFd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return quarnel_base::Err{errno};
  DIR* d = ::fdopendir(own.get());
  if (d == nullptr) return quarnel_base::Err{errno};
  own.release();   // the stream holds it now, and closes it
  ::rewinddir(d);  // the copy shares the position of dir_fd
  return list_children(d, visit);
}

quarnel_base::Result<quarnel_base::Done, int> read_child_bytes(int dir_fd, std::string_view name,
                                                               ReadBuffer& buf, std::size_t padding,
                                                               struct stat* st, std::size_t max_size) {
  const std::string name_z(name);
  buf.size = 0;
  struct stat own;
  if (st == nullptr) st = &own;
  auto opened = quarnel_base::open_agent_file_at(dir_fd, name_z.c_str(), false, st);
  if (!opened) return quarnel_base::Err{opened.error()};
  // A file already too big by its status is refused before any read; the loop still checks, since
  // the file can grow meanwhile.
  if (static_cast<std::uintmax_t>(st->st_size) > max_size) return quarnel_base::Err{EFBIG};
  const int fd = opened->get();
  constexpr std::size_t MIN_READ = 65536;
  for (;;) {
    if (buf.size > max_size) {  // it grew while it was read
      buf.size = 0;
      return quarnel_base::Err{EFBIG};
    }
    // Grows to at least twice the old capacity, so a large file costs few copies; from empty with
    // padding 64 the first size is 65536 + 64 = 65600.
    if (buf.capacity < buf.size + MIN_READ + padding) {
      const std::size_t cap = std::max(buf.capacity * 2, buf.size + MIN_READ + padding);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (buf.size > 0) std::memcpy(grown.get(), buf.bytes.get(), buf.size);
      buf.bytes = std::move(grown);
      buf.capacity = cap;
    }
    // Never more than one byte past the limit, so a file that keeps growing costs no more.
    const std::size_t left = max_size - buf.size;
    // Asking for left + 1 lets a file of exactly max_size bytes end with read returning 0, while
    // one byte more trips the check at the loop's top; at SIZE_MAX the + 1 would wrap, so left
    // stands.
    const std::size_t room = std::min(buf.capacity - buf.size - padding,
                                      left < std::numeric_limits<std::size_t>::max() ? left + 1 : left);
    const ssize_t n = quarnel_base::retry_eintr([&] { return ::read(fd, buf.bytes.get() + buf.size, room); });
    if (n < 0) {
      const int err = errno;
      buf.size = 0;
      return quarnel_base::Err{err};
    }
    if (n == 0) return quarnel_base::Done{};
    buf.size += static_cast<std::size_t>(n);
  }
}

}  // namespace quarnel_core::util

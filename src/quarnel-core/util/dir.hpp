#pragma once
// The direct children of one folder, as the listing yields them; links are not followed.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "quarnel-base/result.hpp"

namespace quarnel_core::util {

enum class EntryType { Regular, Directory, Symlink, Other };

struct DirEntry {
  int dir_fd;             // the listed folder, for openat
  std::string_view name;  // ends in a NUL of its own, so name.data() is a C string
  EntryType type;         // of the entry itself, never of a link's target
};

// Calls visit for every child except "." and ".."; entries whose type cannot be read are
// skipped. The error is the errno of opening the folder.
quarnel_base::Result<quarnel_base::Done, int> for_each_child(
    const std::filesystem::path& dir, const std::function<void(const DirEntry&)>& visit);
// The same over the folder open as dir_fd, listed from its start; dir_fd stays open.
quarnel_base::Result<quarnel_base::Done, int> for_each_child(
    int dir_fd, const std::function<void(const DirEntry&)>& visit);

// Storage reused from one file to the next, so a scan of many small files allocates once.
struct ReadBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

// Reads the whole child file into buf, leaving at least `padding` spare bytes past its
// size (parsers that read ahead need them). Opened as open_agent_file_at opens, links not
// followed: only a regular file is read. A file of more than max_size bytes is refused with
// EFBIG, having read at most max_size + 1 of them (a sparse file can claim any size). The error
// is the errno of opening or reading it, and buf then holds nothing. `st`, when given, receives
// the status of the file that was read.
quarnel_base::Result<quarnel_base::Done, int> read_child_bytes(
    int dir_fd, std::string_view name, ReadBuffer& buf, std::size_t padding = 0, struct stat* st = nullptr,
    std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace quarnel_core::util

#pragma once
// The one way in to the agents' files. They are written by other programs, so a name that
// should hold a small record may hold anything: a FIFO that no one writes (an open() that
// waits for ever), a link to a device that never ends, a folder. Only regular files are
// read; the rest is unreadable, as a missing file is.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quarnel-base/result.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_base {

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

// Everything from the descriptor's current position to its end.
Result<std::string, int> read_to_end(int fd);
// The same, but a file that holds more than `limit` bytes is refused with EFBIG, as soon as
// its size shows it and before more than `limit` + 1 bytes are read. Every agent file has a
// size far beyond which no real one of its kind grows; reading a larger one whole (a sparse
// file of gigabytes costs nothing to make) would take the memory and the time of its size.
Result<std::string, int> read_to_end(int fd, std::size_t limit);

// Whole file as bytes, or the errno of the failure (callers that report why use this). Only
// a regular file is read (see open_agent_file); with a limit, a larger one is EFBIG.
Result<std::string, int> read_file(const std::filesystem::path& p);
Result<std::string, int> read_file(const std::filesystem::path& p, std::size_t limit);
// Whole file as UTF-8; nullopt when it cannot be read, is larger than the limit, or is not
// valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& p);
std::optional<std::string> read_text_file(const std::filesystem::path& p, std::size_t limit);
// The same, or why it cannot be had: the operating system's error text ("File too large" past
// the limit), or "invalid UTF-8".
Result<std::string, std::string> read_text_file_or_reason(const std::filesystem::path& p);
Result<std::string, std::string> read_text_file_or_reason(const std::filesystem::path& p, std::size_t limit);
// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p);
std::optional<std::string> read_file_bytes(const std::filesystem::path& p, std::size_t limit);

}  // namespace quarnel_base

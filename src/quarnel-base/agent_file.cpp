/*
 * Opens and reads the agents' record files. open_agent_file_at opens without blocking and keeps
 * the descriptor only for a regular file, and read_to_end reads from the current position under an
 * optional byte limit. The path-based readers are layered on these: read_file calls
 * open_agent_file and then read_to_end, and the byte, text and reason readers reshape its errno
 * into nullopt or an error text, with the text readers also checking UTF-8. The overloads without
 * a limit pass the largest size_t.
 */
#include "quarnel-base/agent_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "quarnel-base/io.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_base {

namespace {
constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
}  // namespace

Result<UniqueFd, int> open_agent_file_at(int dir_fd, const char* name, bool follow_links,
                                         struct stat* st_out) {
  // O_NOCTTY: a link to a terminal must not become this process's controlling terminal.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // O_NOFOLLOW applies only to name's last component, so a link there is refused while links
  // earlier in the path are still followed.
  if (!follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, name, flags));
  if (!fd) return Err{errno};
  struct stat st;
  // The kind is checked on the opened descriptor rather than on the name, so what is judged is
  // exactly what will be read.
  if (::fstat(fd.get(), &st) != 0) return Err{errno};
  if (S_ISDIR(st.st_mode)) return Err{EISDIR};
  if (!S_ISREG(st.st_mode)) return Err{ENOTSUP};
  if (st_out) *st_out = st;
  return fd;
}

Result<UniqueFd, int> open_agent_file(const std::filesystem::path& path) {
  return open_agent_file_at(AT_FDCWD, path.c_str(), true);
}

Result<std::string, int> read_to_end(int fd) { return read_to_end(fd, NO_LIMIT); }

Result<std::string, int> read_to_end(int fd, std::size_t limit) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    // The bytes left past the position. A failed lseek (-1) counts as 0, and a position past the
    // end gives 0. Example: size 10 at position 4 gives 6.
    const auto left =
        static_cast<std::uint64_t>(st.st_size - std::min<off_t>(st.st_size, std::max<off_t>(pos, 0)));
    // The stated size alone refuses it, so nothing is read; a sparse file of gigabytes with limit
    // 4096 stops here.
    if (left > limit) return Err{EFBIG};
    out.reserve(static_cast<std::size_t>(left));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew meanwhile from one that fits it.
    const std::size_t room = limit - std::min(limit, out.size());
    // Example: limit 10 with 8 bytes read gives room 2 and want 3, so a third byte proves the file
    // outgrew the limit. When room is at least a full buffer, no read can pass it.
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf, want); });
    if (n < 0) return Err{errno};
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > room) return Err{EFBIG};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string, int> read_file(const std::filesystem::path& p) { return read_file(p, NO_LIMIT); }

Result<std::string, int> read_file(const std::filesystem::path& p, std::size_t limit) {
  auto fd = open_agent_file(p);
  if (!fd) return Err{fd.error()};
  return read_to_end(fd->get(), limit);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& p) {
  return read_file_bytes(p, NO_LIMIT);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& p, std::size_t limit) {
  auto r = read_file(p, limit);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  return read_text_file(p, NO_LIMIT);
}

std::optional<std::string> read_text_file(const std::filesystem::path& p, std::size_t limit) {
  auto bytes = read_file_bytes(p, limit);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Result<std::string, std::string> read_text_file_or_reason(const std::filesystem::path& p) {
  return read_text_file_or_reason(p, NO_LIMIT);
}

Result<std::string, std::string> read_text_file_or_reason(const std::filesystem::path& p, std::size_t limit) {
  auto r = read_file(p, limit);
  // The errno becomes the system's text, such as "File too large" for EFBIG.
  if (!r) return Err{std::error_code(r.error(), std::generic_category()).message()};
  if (!is_valid_utf8(*r)) return Err{std::string("invalid UTF-8")};
  return std::move(r).value();
}

}  // namespace quarnel_base

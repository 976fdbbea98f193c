#include "quarnel-base/io.hpp"

#include <unistd.h>

namespace quarnel_base {

Result<Done, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return Err{errno};
    // A write of something that takes nothing and reports no error would loop for ever.
    if (n == 0) return Err{EIO};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

ssize_t read_full_at(int fd, char* out, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        retry_eintr([&] { return ::pread(fd, out + got, n - got, at + static_cast<off_t>(got)); });
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace quarnel_base

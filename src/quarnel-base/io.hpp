#pragma once
// Descriptor calls that a signal may interrupt, made again until they are not: a call that
// fails with EINTR did nothing and may simply be repeated.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "quarnel-base/result.hpp"

namespace quarnel_base {

// f() again for as long as it fails with EINTR; the first other answer. A call with a time
// limit recomputes what is left inside f, so an interrupted wait keeps its bound.
template <class F>
auto retry_eintr(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// Every byte of `bytes` written to fd, again after an interrupted or short write. The error is
// the errno of the write that failed (EIO for one that wrote nothing and said nothing).
Result<Done, int> write_all(int fd, std::string_view bytes);

// Up to n bytes read at offset `at` into out: fewer only where the file ends first; -1 on a
// read error, with errno set.
ssize_t read_full_at(int fd, char* out, std::size_t n, off_t at);

}  // namespace quarnel_base

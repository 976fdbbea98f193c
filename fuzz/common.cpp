#include "common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_fuzz {

const std::filesystem::path& scratch() {
  static const quarnel_base::testing::TempDir dir("quarnel-fuzz");
  return dir.path();
}

namespace {

void write_to(const std::string& file, int flags, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  const std::string tmp = file.string() + ".new";
  write_to(tmp, O_CREAT | O_TRUNC, bytes);
  if (::rename(tmp.c_str(), file.c_str()) != 0) std::abort();
}

void append(const std::filesystem::path& file, std::string_view bytes) { write_to(file, O_APPEND, bytes); }

void dumps(const quarnel_base::Json& answer) { (void)answer.dump(); }

void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace quarnel_fuzz

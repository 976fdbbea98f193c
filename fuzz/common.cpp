/*
 * Shared helpers for the fuzz targets: one scratch folder for the whole process, whole-file
 * replacement and appending that abort the run on any I/O failure, a JSON serialization pass, and
 * property checks that print the failed property and abort.
 */
#include "common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarnel-base/atomic_file.hpp"
#include "quarnel-base/io.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_fuzz {

const std::filesystem::path& scratch() {
  static const quarnel_base::testing::TempDir dir("quarnel-fuzz");
  return dir.path();
}

void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  if (!quarnel_base::write_file_atomically(file, bytes)) std::abort();
}

void append(const std::filesystem::path& file, std::string_view bytes) {
  // The file is opened without O_CREAT, so it must already exist, which means put has to write it
  // first.
  const quarnel_base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_APPEND, 0644));
  if (!fd || !quarnel_base::write_all(fd.get(), bytes)) std::abort();
}

void dumps(const quarnel_base::Json& answer) { (void)answer.dump(); }

void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace quarnel_fuzz

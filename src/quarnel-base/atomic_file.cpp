/*
 * Writes a whole file through a temporary beside the target. The constructor creates the temporary
 * exclusively, write appends to it, and commit sets the mode, optionally flushes, closes and
 * renames it over the target. The first failure is kept in failed_ and returned by every later
 * write or commit, and each failure path unlinks the temporary. An open fd_ means the file is
 * still pending; commit releases it, so a later write or commit reports EBADF and the destructor
 * has nothing left to remove.
 */
#include "quarnel-base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "quarnel-base/io.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_base {

namespace fs = std::filesystem;

namespace {

// The process id and a count make each temporary's name its own, so two writes at once, in
// this process or another writing the same folder, never share one.
std::atomic<std::uint64_t> next_temp{0};

// A leftover of an earlier process that had the same id is stepped over, never written into.
constexpr int TEMP_NAME_ATTEMPTS = 16;

}  // namespace

std::string AtomicFileError::reason() const {
  return std::error_code(error, std::generic_category()).message();
}

std::string AtomicFileError::message() const {
  const std::string tail = ": " + reason();
  switch (step) {
    case Step::Create:
      return "cannot create " + path_display(temp) + tail;
    case Step::Write:
      return "cannot write " + path_display(temp) + tail;
    case Step::Mode:
      return "cannot set the mode of " + path_display(temp) + tail;
    case Step::Flush:
      return "cannot flush " + path_display(temp) + tail;
    case Step::Rename:
      return "cannot rename " + path_display(temp) + " to " + path_display(target) + tail;
  }
  return "cannot write " + path_display(target) + tail;
}

AtomicFile::AtomicFile(fs::path target, AtomicFileOptions options)
    : target_(std::move(target)), options_(options) {
  const fs::path dir = target_.parent_path();
  // Example: target record.json in process 4242 gives the names record.json.tmp.4242.0,
  // record.json.tmp.4242.1 and so on.
  const std::string stem = target_.filename().string() + ".tmp." + std::to_string(::getpid()) + ".";
  int err = 0;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    temp_ = dir / (stem + std::to_string(next_temp.fetch_add(1)));
    // O_EXCL makes the open fail with EEXIST instead of reusing an existing file; the mode 0644 is
    // then reduced by the umask.
    fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd_) return;
    err = errno;
    // Only a taken name is worth another try. Any other error, such as a missing folder, ends the
    // loop at once, and after 16 taken names err is EEXIST.
    if (err != EEXIST) break;
  }
  failed_ = AtomicFileError{AtomicFileError::Step::Create, temp_, target_, err};
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

Result<Done, AtomicFileError> AtomicFile::fail(AtomicFileError::Step step, int error) {
  fd_.reset();
  return fail_closed(step, error);
}

Result<Done, AtomicFileError> AtomicFile::write(std::string_view bytes) {
  if (failed_) return Err{*failed_};
  if (!fd_) return Err{AtomicFileError{AtomicFileError::Step::Write, temp_, target_, EBADF}};  // after commit
  if (auto w = write_all(fd_.get(), bytes); !w) return fail(AtomicFileError::Step::Write, w.error());
  return Done{};
}

Result<Done, AtomicFileError> AtomicFile::commit() {
  using Step = AtomicFileError::Step;
  if (failed_) return Err{*failed_};
  if (!fd_) return Err{AtomicFileError{Step::Rename, temp_, target_, EBADF}};  // committed before
  if (options_.mode && ::fchmod(fd_.get(), *options_.mode) != 0) return fail(Step::Mode, errno);
  if (options_.flush_file && ::fsync(fd_.get()) != 0) return fail(Step::Flush, errno);
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd_.release()) != 0) return fail_closed(Step::Write, errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail_closed(Step::Rename, errno);
  if (options_.flush_folder) {
    // A target without a folder part lies in the working directory, which is flushed as "."; the
    // result of that fsync is not checked.
    const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
  }
  return Done{};
}

Result<Done, AtomicFileError> AtomicFile::fail_closed(AtomicFileError::Step step, int error) {
  ::unlink(temp_.c_str());
  failed_ = AtomicFileError{step, temp_, target_, error};
  return Err{*failed_};
}

Result<Done, AtomicFileError> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                    AtomicFileOptions options) {
  AtomicFile file(target, options);
  // The result of write is dropped because commit returns any failure that write kept.
  file.write(bytes);
  return file.commit();
}

}  // namespace quarnel_base

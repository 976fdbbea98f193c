#pragma once
// The one way a whole file is written: into a temporary file of a name of its own beside the
// target, then renamed over it, so a reader (or a crash) meets the old file or the new one,
// never part of either.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/result.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_base {

struct AtomicFileOptions {
  // The file's bytes reach the disk before the rename, so a crash cannot leave the new name
  // on an empty or partial file.
  bool flush_file = false;
  // The rename reaches the disk too. Done after the file is in place, so a folder that cannot
  // be flushed is not reported: the replacement has happened and cannot be taken back.
  bool flush_folder = false;
  // The file's exact mode, whatever the umask; without it the file is made 0644 less the umask.
  std::optional<mode_t> mode;
};

struct AtomicFileError {
  enum class Step { Create, Write, Mode, Flush, Rename };
  Step step = Step::Create;
  std::filesystem::path temp;  // for Create, the last name tried
  std::filesystem::path target;
  int error = 0;  // errno

  // One text a step: "cannot write <temp>: <reason>" and the like.
  std::string message() const;
  // What the system said of `error`.
  std::string reason() const;
};

class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target, AtomicFileOptions options = {});
  // Not committed: the temporary goes, the target stays as it was.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends to the temporary. The first failure (here or in the constructor) is kept: later
  // writes do nothing and commit() reports it, so a file written in pieces is checked once.
  Result<Done, AtomicFileError> write(std::string_view bytes);
  // Puts the temporary in the target's place; on any failure the temporary is removed and the
  // target is untouched. Once only.
  Result<Done, AtomicFileError> commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  // The temporary removed and the failure kept, while it is open / once it is closed.
  Result<Done, AtomicFileError> fail(AtomicFileError::Step step, int error);
  Result<Done, AtomicFileError> fail_closed(AtomicFileError::Step step, int error);
  void abandon();

  std::filesystem::path target_, temp_;
  AtomicFileOptions options_;
  UniqueFd fd_;
  std::optional<AtomicFileError> failed_;
};

// The whole of `bytes` as the new content of target.
Result<Done, AtomicFileError> write_file_atomically(const std::filesystem::path& target,
                                                    std::string_view bytes, AtomicFileOptions options = {});

}  // namespace quarnel_base

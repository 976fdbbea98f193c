#pragma once
// Where the agents' shared working files live for this workspace, and paths under it.
// Nothing here prints; every failure is a WorkspaceStateError value.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "quarnel-base/result.hpp"

namespace quarnel_workspace_state {

class WorkspaceStateError {
 public:
  enum class Kind { NotInGitRepo, InvalidStateRoot, WorktreeResolutionFailed, IoError };
  WorkspaceStateError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display form: "Not inside a git repository", "Invalid state root: <detail>",
  // "Worktree resolution failed: <detail>", "IO error: <detail>".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = quarnel_base::Result<T, WorkspaceStateError>;

// The id of the main git worktree that holds the current directory: its canonical path with
// every "/" replaced by "-" and one leading "-" removed.
Result<std::string> workspace_id();
// QUARNEL_STATE_ROOT_OVERRIDE (trimmed), else $HOME/.quarnel-state/<workspace id>; validated,
// and remembered for the process until the override's value or presence changes. Creates
// nothing. Callable from any thread.
Result<std::filesystem::path> workspace_state_root();
// The root joined with a relative subpath; "." components are skipped, a leading "/" or a ".."
// is refused.
Result<std::filesystem::path> workspace_state_path(const std::filesystem::path& subpath);
// workspace_state_path, then the folder and its missing parents are created (mode 0777 before
// the umask).
Result<std::filesystem::path> workspace_state_ensure_dir(const std::filesystem::path& subpath);
// A ".git" file and a "commondir" file each name one folder; a file far larger is no such file,
// and reading it is an IO error ("File too large"), as any other failure to read it is.
inline constexpr std::size_t GIT_FILE_MAX_BYTES = std::size_t{64} << 10;

// Internal to workspace_id; exposed for tests. The main worktree's folder for the folder that
// holds a ".git" file and the file to read.
Result<std::filesystem::path> resolve_worktree_root(const std::filesystem::path& folder,
                                                    const std::filesystem::path& git_file);

}  // namespace quarnel_workspace_state

#pragma once
// Where the agents' shared working files live for this workspace, and paths under it.
#include <filesystem>
#include <string>

#include "quarnel-core/result.hpp"

namespace quarnel_workspace_state {

class WorkspaceStateError {
 public:
  enum class Kind { NotInGitRepo, InvalidStateRoot, WorktreeResolutionFailed, IoError };
  WorkspaceStateError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display form: "Not inside a git repository", "Invalid state root: <detail>", ...
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = quarnel_core::Result<T, WorkspaceStateError>;

Result<std::string> workspace_id();
Result<std::filesystem::path> workspace_state_root();
Result<std::filesystem::path> workspace_state_path(const std::filesystem::path& subpath);
Result<std::filesystem::path> workspace_state_ensure_dir(const std::filesystem::path& subpath);
// Internal to workspace_id; exposed for tests.
Result<std::filesystem::path> resolve_worktree_root(const std::filesystem::path& folder,
                                                    const std::filesystem::path& git_file);

}  // namespace quarnel_workspace_state

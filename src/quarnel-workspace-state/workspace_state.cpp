#include "quarnel-workspace-state/workspace_state.hpp"
// Placeholder implementation; replaced by the real resolution.
namespace quarnel_workspace_state {
std::string WorkspaceStateError::message() const { return detail_; }
Result<std::string> workspace_id() { return quarnel_core::Err{WorkspaceStateError(WorkspaceStateError::Kind::NotInGitRepo)}; }
Result<std::filesystem::path> workspace_state_root() { return quarnel_core::Err{WorkspaceStateError(WorkspaceStateError::Kind::NotInGitRepo)}; }
Result<std::filesystem::path> workspace_state_path(const std::filesystem::path&) { return workspace_state_root(); }
Result<std::filesystem::path> workspace_state_ensure_dir(const std::filesystem::path&) { return workspace_state_root(); }
Result<std::filesystem::path> resolve_worktree_root(const std::filesystem::path&, const std::filesystem::path&) { return workspace_state_root(); }
}

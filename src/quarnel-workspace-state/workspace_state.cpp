#include "quarnel-workspace-state/workspace_state.hpp"

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/path.hpp"
#include "quarnel-base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarnel_workspace_state {

std::string WorkspaceStateError::message() const {
  switch (kind_) {
    case Kind::NotInGitRepo:
      return "Not inside a git repository";
    case Kind::InvalidStateRoot:
      return "Invalid state root: " + detail_;
    case Kind::WorktreeResolutionFailed:
      return "Worktree resolution failed: " + detail_;
    case Kind::IoError:
      return "IO error: " + detail_;
  }
  return detail_;
}

namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceStateError::Kind;
using Error = quarnel_base::Err<WorkspaceStateError>;

constexpr const char* OVERRIDE_VAR = "QUARNEL_STATE_ROOT_OVERRIDE";
constexpr const char* ALLOW_TMPDIR_VAR = "QUARNEL_TEST_ALLOW_TMPDIR";

Error fail(Kind kind, std::string detail = {}) { return Error{WorkspaceStateError(kind, std::move(detail))}; }
Error io_error(int err) { return fail(Kind::IoError, std::generic_category().message(err)); }
Error io_error(const std::error_code& ec) { return fail(Kind::IoError, ec.message()); }

// --- Text.

using quarnel_base::is_valid_utf8;
using quarnel_base::lossy_utf8;
using quarnel_base::split_lines;
using quarnel_base::trim;
using quarnel_base::trim_end;
using quarnel_base::trim_start;

std::string display(const fs::path& p) { return lossy_utf8(p.native()); }

std::vector<std::string> split_slashes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > pos) out.emplace_back(s.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

std::string join_absolute(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// --- Environment and files.

// A variable's value, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool allow_tmpdir() {
  const auto v = env_text(ALLOW_TMPDIR_VAR);
  if (!v) return false;
  if (*v == "1") return true;
  if (v->size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*v)[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != "true"[i]) return false;
  }
  return true;
}

Result<std::string> read_git_file(const fs::path& p) {
  auto data = quarnel_base::read_file(p, GIT_FILE_MAX_BYTES);
  if (!data) return io_error(data.error());
  if (!is_valid_utf8(*data)) return fail(Kind::IoError, "stream did not contain valid UTF-8");
  return std::move(data).value();
}

bool stat_is(const fs::path& p, mode_t type) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// --- Workspace id.

Result<std::string> workspace_id_impl() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return io_error(ec);
  std::set<fs::path> visited;
  fs::path folder = cwd;
  for (;;) {
    fs::path canon = fs::canonical(folder, ec);
    if (ec) canon = folder;
    if (!visited.insert(canon).second) {
      return fail(Kind::WorktreeResolutionFailed, "symlink cycle detected in ancestor chain");
    }
    std::optional<fs::path> root;
    const fs::path dot_git = folder / ".git";
    struct stat st;
    if (::lstat(dot_git.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT && err != EACCES && err != EPERM) return io_error(err);
    } else if (S_ISDIR(st.st_mode)) {
      root = canon;
    } else if (S_ISREG(st.st_mode)) {
      auto r = resolve_worktree_root(folder, dot_git);
      if (!r) return Error{r.error()};
      root = std::move(*r);
    } else if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::read_symlink(dot_git, ec);
      if (ec) return io_error(ec);
      if (target.is_relative()) target = folder / target;
      if (stat_is(target, S_IFDIR)) {
        root = canon;
      } else if (stat_is(target, S_IFREG)) {
        auto r = resolve_worktree_root(folder, target);
        if (!r) return Error{r.error()};
        root = std::move(*r);
      }
    }
    if (root) {
      std::string id = display(*root);
      for (char& c : id) {
        if (c == '/') c = '-';
      }
      if (!id.empty() && id.front() == '-') id.erase(0, 1);
      return id;
    }
    // "/" itself is examined only when it is the current directory.
    if (!folder.has_relative_path()) return fail(Kind::NotInGitRepo);
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == "/") return fail(Kind::NotInGitRepo);
    folder = std::move(parent);
  }
}

// --- State root.

// The text's lexical normal form: "." and empty components dropped, ".." folded (above "/" it
// stays at "/"), no trailing "/". A relative path with nothing left is the empty text.
std::string lexical_normal(std::string_view text) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string> parts;
  for (auto& c : split_slashes(text)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(std::move(c));
  }
  if (absolute) return join_absolute(parts);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The components of p made absolute, with every symbolic link resolved, where components that
// do not exist yet are taken lexically: the canonical nearest existing ancestor plus the rest.
// A dangling link is followed to where its target would be, so a root that does not exist yet
// cannot escape HOME through one either. Other failures (permission, a link loop) are errors:
// the path cannot be made canonical.
Result<std::vector<std::string>> canonical_allow_missing(const fs::path& p) {
  std::error_code ec;
  std::string text = p.native();
  if (text.empty() || text.front() != '/') {
    const fs::path cwd = fs::current_path(ec);
    if (ec) return io_error(ec);
    text = cwd.native() + "/" + text;
  }
  std::vector<std::string> pending = split_slashes(text);  // taken from the back
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // `done` holds no links, so its lexical parent is the real one.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(c));
    const std::string here = join_absolute(done);
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) continue;
      return io_error(err);
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 40) return io_error(ELOOP);
    const fs::path target = fs::read_symlink(here, ec);
    if (ec) return io_error(ec);
    done.pop_back();
    if (!target.empty() && target.native().front() == '/') done.clear();
    auto more = split_slashes(target.native());
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return done;
}

// Validation of a candidate root (step 5 of the resolution); nullopt when it is accepted.
std::optional<WorkspaceStateError> validate_root(const fs::path& candidate) {
  const std::string text(trim(display(candidate)));
  // Checked on the normal form so that "//", "/tmp/" or "/./tmp" cannot slip past the list.
  const std::string normal = lexical_normal(text);
  if (normal.empty()) return WorkspaceStateError(Kind::InvalidStateRoot, "root is empty");
  if (normal == "/" || normal == "~" || normal == "/tmp") {
    return WorkspaceStateError(Kind::InvalidStateRoot, "root is forbidden path: " + text);
  }
  if (allow_tmpdir()) return std::nullopt;
  const auto home = quarnel_base::home_dir();
  if (!home) return std::nullopt;
  // A root or a home folder that cannot be made canonical (a link loop, a folder that may not
  // be looked into) gives nothing to compare, and the test passes.
  auto canon_root = canonical_allow_missing(candidate);
  if (!canon_root) return std::nullopt;
  auto canon_home = canonical_allow_missing(*home);
  if (!canon_home) return std::nullopt;
  const auto& r = *canon_root;
  const auto& h = *canon_home;
  if (!quarnel_base::is_inside(join_absolute(r), join_absolute(h))) {
    return WorkspaceStateError(
        Kind::InvalidStateRoot,
        "root " + lossy_utf8(join_absolute(r)) + " is not under HOME " + lossy_utf8(join_absolute(h)));
  }
  return std::nullopt;
}

struct RootCache {
  std::optional<fs::path> cached_root;
  std::optional<std::string> override_seen;
};

// Held for a whole resolution, git walk included, so concurrent first calls run one after the
// other and the later ones find the remembered root. std::mutex cannot be poisoned; the cache
// is only ever assigned whole, by non-throwing moves, so an exception leaves it consistent.
std::mutex root_cache_mutex;
RootCache root_cache;

Result<fs::path> resolve_root_locked() {
  std::optional<std::string> override_now = env_text(OVERRIDE_VAR);
  if (override_now != root_cache.override_seen) {
    root_cache.cached_root.reset();
    root_cache.override_seen = std::move(override_now);
  }
  if (root_cache.cached_root) return *root_cache.cached_root;

  fs::path candidate;
  const std::string_view trimmed =
      root_cache.override_seen ? trim(*root_cache.override_seen) : std::string_view{};
  if (!trimmed.empty()) {
    candidate = fs::path(std::string(trimmed));
  } else {
    const auto home = quarnel_base::home_dir();
    if (!home) return fail(Kind::IoError, "HOME environment variable not set");
    auto id = workspace_id_impl();
    if (!id) return Error{id.error()};
    candidate = *home / ".quarnel-state" / *id;
  }
  if (auto bad = validate_root(candidate)) return Error{std::move(*bad)};
  fs::path stored = candidate;
  root_cache.cached_root = std::move(stored);
  return candidate;
}

// mkdir of p and its missing parents; an existing folder (or link to one) is no error.
std::error_code create_dir_all(const fs::path& p) {
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (stat_is(p, S_IFDIR)) return {};
    return {err, std::generic_category()};
  }
  if (!p.has_relative_path()) return {ENOENT, std::generic_category()};
  if (auto ec = create_dir_all(p.parent_path())) return ec;
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  err = errno;
  if (stat_is(p, S_IFDIR)) return {};
  return {err, std::generic_category()};
}

// Exceptions (only allocation failures remain possible) never leave this library.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(Kind::IoError, e.what());
  }
}

}  // namespace

Result<std::string> workspace_id() {
  return guarded([] { return workspace_id_impl(); });
}

Result<fs::path> workspace_state_root() {
  return guarded([] {
    const std::lock_guard<std::mutex> lock(root_cache_mutex);
    return resolve_root_locked();
  });
}

Result<fs::path> workspace_state_path(const fs::path& subpath) {
  return guarded([&]() -> Result<fs::path> {
    auto root = workspace_state_root();
    if (!root) return root;
    fs::path out = std::move(*root);
    for (const auto& c : subpath) {
      const std::string& name = c.native();
      if (name.empty() || name == ".") continue;
      if (name.front() == '/') {
        return fail(Kind::InvalidStateRoot, "subpath contains invalid component: RootDir");
      }
      if (name == "..") return fail(Kind::InvalidStateRoot, "subpath contains invalid component: ParentDir");
      out /= c;
    }
    return out;
  });
}

Result<fs::path> workspace_state_ensure_dir(const fs::path& subpath) {
  return guarded([&]() -> Result<fs::path> {
    auto path = workspace_state_path(subpath);
    if (!path) return path;
    if (auto ec = create_dir_all(*path)) return io_error(ec);
    return path;
  });
}

Result<fs::path> resolve_worktree_root(const fs::path& folder, const fs::path& git_file) {
  return guarded([&]() -> Result<fs::path> {
    auto text = read_git_file(git_file);
    if (!text) return Error{text.error()};
    std::optional<std::string_view> rest;
    for (std::string_view line : split_lines(*text)) {
      line = trim_start(line);
      if (line.substr(0, 7) == "gitdir:") {
        rest = line.substr(7);
        break;
      }
    }
    if (!rest) return fail(Kind::WorktreeResolutionFailed, "'.git' file missing 'gitdir:' line");
    const std::string_view gitdir_text = trim(*rest);
    if (gitdir_text.empty()) return fail(Kind::WorktreeResolutionFailed, "'gitdir:' line has empty path");
    fs::path gitdir(std::string{gitdir_text});
    if (gitdir.is_relative()) gitdir = folder / gitdir;

    fs::path common = gitdir;
    const fs::path commondir_file = gitdir / "commondir";
    struct stat st;
    if (::stat(commondir_file.c_str(), &st) == 0) {
      auto content = read_git_file(commondir_file);
      if (!content) return Error{content.error()};
      const std::string_view named = trim(*content);
      if (!named.empty()) {
        fs::path p(std::string{named});
        common = p.is_relative() ? gitdir / p : p;
      }
    }
    std::error_code ec;
    const fs::path canon = fs::canonical(common, ec);
    if (ec) {
      return fail(Kind::WorktreeResolutionFailed, "cannot canonicalize commondir path: " + display(common));
    }
    if (!canon.has_relative_path())
      return fail(Kind::WorktreeResolutionFailed, "commondir path has no parent");
    return canon.parent_path();
  });
}

}  // namespace quarnel_workspace_state

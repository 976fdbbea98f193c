/*
 * Tests workspace_id, workspace_state_root and the subpath functions against a table of named
 * cases. Each case runs in a child process of its own, so the remembered root, the current
 * directory and the environment of one case cannot reach another. The parameterised parent test
 * makes a temporary folder and re-executes this binary with only the disabled child test selected,
 * passing the case name and base folder in the environment. It then judges the child by its exit
 * code and output. The child builds the Env, looks the case up by name and runs its body; a last
 * plain test checks the error texts directly.
 */
#include "quarnel-workspace-state/workspace_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
// The parent walks its whole environment through this to decide which variables the child must not
// inherit.
extern char** environ;

namespace quarnel_workspace_state {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceStateError::Kind;

// The state root depends on the environment, the current directory and the root remembered by
// the process, so every case of the table runs in a fresh process: the parent test re-executes
// this binary with only the child test selected and the case named in the environment.
constexpr const char* CASE_VAR = "QUARNEL_WS_TEST_CASE";
// Carries the parent's per-case folder to the child, which makes it canonical before use.
constexpr const char* BASE_VAR = "QUARNEL_WS_TEST_BASE";
// These two names must match the variables workspace_state.cpp reads, or the cases would not reach
// the code they target.
constexpr const char* OVERRIDE = "QUARNEL_STATE_ROOT_OVERRIDE";
constexpr const char* ALLOW = "QUARNEL_TEST_ALLOW_TMPDIR";

// What a case works in: a fresh canonical folder, and HOME set to its "home" subfolder. The
// case starts in `base`, with the override and the test variable unset and the umask 022.
struct Env {
  // Canonical, so paths built from it compare as text with the canonical paths the library reports
  // in ids and messages.
  fs::path base;
  fs::path home;
};

// The name doubles as the GoogleTest parameter name, so it may hold only letters, digits and
// underscores.
struct Case {
  std::string name;
  std::function<void(const Env&)> body;
};

// --- Helpers for the case bodies.

void mkdirs(const fs::path& p) { fs::create_directories(p); }
// Binary mode writes the bytes exactly as given ("\r\n", "\xFF"), and each call truncates, which
// the size-limit case relies on when it rewrites a file.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
void cd(const fs::path& p) { ASSERT_EQ(::chdir(p.c_str()), 0) << p; }
void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { ::unsetenv(name); }
// On POSIX this makes an ordinary symbolic link, so a target that does not exist is allowed, as
// the dangling and loop cases need.
void symlink_to(const fs::path& target, const fs::path& link) { fs::create_directory_symlink(target, link); }
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The same transform workspace_id_impl applies: "/home/u/r" becomes "home-u-r", with one leading
// "-" dropped.
std::string id_text(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  if (!s.empty() && s.front() == '-') s.erase(0, 1);
  return s;
}
// fs::canonical needs the path to exist, so this is called only on folders the case has made.
std::string id_of(const fs::path& p) { return id_text(fs::canonical(p).native()); }
fs::path default_root(const Env& e, const fs::path& repo) { return e.home / ".quarnel-state" / id_of(repo); }

// A case that needs "no repository" cannot run where the temporary folder is inside one.
bool has_git_ancestor(fs::path p) {
  // Stops before "/", which has no relative path. symlink_status makes a dangling ".git" link
  // count as well.
  for (; p.has_relative_path(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p / ".git"))) return true;
  }
  return false;
}

void require_no_repository(const Env& e) {
  // Otherwise the walk from the case's folder would find the enclosing repository instead of
  // reporting none.
  ASSERT_FALSE(has_git_ancestor(e.base)) << "the temporary folder lies inside a repository";
}

::testing::AssertionResult PathIs(const Result<fs::path>& r, const fs::path& expected) {
  if (!r) return ::testing::AssertionFailure() << "error: " << r.error().message();
  // Exact native text is compared, not path equality, so "state/x" and "state//x" differ; the
  // expected paths are written accordingly.
  if (r->native() != expected.native()) {
    return ::testing::AssertionFailure() << "got " << r->native() << ", expected " << expected.native();
  }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult RootIs(const fs::path& expected) {
  return PathIs(workspace_state_root(), expected);
}

::testing::AssertionResult IdIs(const std::string& expected) {
  auto r = workspace_id();
  if (!r) return ::testing::AssertionFailure() << "error: " << r.error().message();
  if (*r != expected) return ::testing::AssertionFailure() << "got " << *r << ", expected " << expected;
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult FailsWith(const Result<T>& r, Kind kind, const std::string& message) {
  // Both the kind and the full display text from message() must match.
  if (r) return ::testing::AssertionFailure() << "succeeded";
  if (r.error().kind() != kind || r.error().message() != message) {
    return ::testing::AssertionFailure()
           << "kind " << static_cast<int>(r.error().kind()) << " message \"" << r.error().message()
           << "\", expected kind " << static_cast<int>(kind) << " message \"" << message << "\"";
  }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult RootFails(Kind kind, const std::string& message) {
  return FailsWith(workspace_state_root(), kind, message);
}
::testing::AssertionResult RootNotUnderHome(const fs::path& root, const fs::path& home) {
  // The library reports the root and HOME as joined canonical components, so callers pass the
  // canonical form: for a root that is missing, its components are taken lexically.
  return RootFails(Kind::InvalidStateRoot,
                   "Invalid state root: root " + root.native() + " is not under HOME " + home.native());
}

const std::string NOT_IN_REPO = "Not inside a git repository";

// --- The table.

std::vector<Case> make_cases() {
  std::vector<Case> t;

  // Repositories and the workspace id.
  t.push_back({"plain_repo_dir", [](const Env& e) {
                 // The walk starts in r/a/b and climbs until it finds r/.git as a folder. The id
                 // comes from the canonical r, and resolving must leave $HOME/.quarnel-state
                 // uncreated.
                 mkdirs(e.home / "r/.git");
                 mkdirs(e.home / "r/a/b");
                 cd(e.home / "r/a/b");
                 EXPECT_TRUE(IdIs(id_text((e.home / "r").native())));
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
                 // Resolving creates nothing.
                 EXPECT_FALSE(fs::exists(e.home / ".quarnel-state"));
               }});
  t.push_back({"git_symlink_to_dir", [](const Env& e) {
                 mkdirs(e.home / "r/real.git");
                 // The relative target "real.git" is taken against the folder holding the link, so
                 // it names r/real.git, a folder, and r is the repository.
                 symlink_to("real.git", e.home / "r/.git");
                 mkdirs(e.home / "r/a/b");
                 cd(e.home / "r/a/b");
                 EXPECT_TRUE(IdIs(id_of(e.home / "r")));
               }});
  t.push_back({"git_symlink_dangling_passed_over", [](const Env& e) {
                 mkdirs(e.home / "outer/.git");
                 mkdirs(e.home / "outer/inner");
                 // lstat sees a link whose target is neither folder nor file, so no root is set
                 // here and the walk goes on to outer.
                 symlink_to("missing", e.home / "outer/inner/.git");
                 cd(e.home / "outer/inner");
                 EXPECT_TRUE(IdIs(id_of(e.home / "outer")));
               }});
  t.push_back({"git_symlink_to_git_file", [](const Env& e) {
                 mkdirs(e.base / "store/repo.git");
                 mkdirs(e.home / "r");
                 // Relative to the folder that holds the link, not to the link's target.
                 write_file(e.home / "r/gitfile", "gitdir: ../../store/repo.git\n");
                 // The link's target "gitfile" is a regular file, so it is read as a ".git" file.
                 // Its gitdir, r/../../store/repo.git, is taken against r and ends at
                 // base/store/repo.git; the root is the parent of that, base/store.
                 fs::create_symlink("gitfile", e.home / "r/.git");
                 cd(e.home / "r");
                 EXPECT_TRUE(IdIs(id_of(e.base / "store")));
               }});
  t.push_back({"git_file_without_commondir", [](const Env& e) {
                 mkdirs(e.base / "store/m.git");
                 mkdirs(e.home / "w/sub");
                 // An absolute gitdir with no commondir file: the common folder is the gitdir
                 // itself, and its parent, base/store, is the root.
                 write_file(e.home / "w/.git", "gitdir: " + (e.base / "store/m.git").native() + "\n");
                 cd(e.home / "w/sub");
                 EXPECT_TRUE(IdIs(id_of(e.base / "store")));
                 EXPECT_TRUE(PathIs(resolve_worktree_root(e.home / "w", e.home / "w/.git"),
                                    fs::canonical(e.base / "store")));
               }});
  t.push_back({"git_file_with_commondir", [](const Env& e) {
                 mkdirs(e.base / "x/.git/worktrees/w");
                 write_file(e.base / "x/.git/worktrees/w/commondir", "../..\n");
                 mkdirs(e.base / "w");
                 // split_lines drops each "\r" and trim_start lets the indented line match. gitdir
                 // w/../x/.git/worktrees/w plus commondir "../.." gives x/.git, whose parent x is
                 // the root.
                 write_file(e.base / "w/.git", "# first line\r\n   gitdir: ../x/.git/worktrees/w\r\n");
                 cd(e.base / "w");
                 EXPECT_TRUE(IdIs(id_of(e.base / "x")));
                 EXPECT_TRUE(PathIs(resolve_worktree_root(e.base / "w", e.base / "w/.git"),
                                    fs::canonical(e.base / "x")));
               }});
  t.push_back({"git_file_absolute_commondir", [](const Env& e) {
                 mkdirs(e.base / "main/.git");
                 mkdirs(e.base / "g");
                 // The leading blanks are trimmed from the absolute commondir. The ".git" file has
                 // no final newline, and its unterminated last line still counts.
                 write_file(e.base / "g/commondir", "  " + (e.base / "main/.git").native() + "\n");
                 mkdirs(e.base / "w");
                 write_file(e.base / "w/.git", "gitdir: ../g");
                 cd(e.base / "w");
                 EXPECT_TRUE(IdIs(id_of(e.base / "main")));
               }});
  t.push_back({"git_file_empty_commondir", [](const Env& e) {
                 mkdirs(e.base / "s/g");
                 // A commondir holding only blanks is ignored, so the common folder stays base/s/g
                 // and the root is base/s.
                 write_file(e.base / "s/g/commondir", " \n");
                 mkdirs(e.base / "t");
                 write_file(e.base / "t/.git", "gitdir: ../s/g");
                 cd(e.base / "t");
                 EXPECT_TRUE(IdIs(id_of(e.base / "s")));
               }});
  t.push_back({"git_file_empty_gitdir", [](const Env& e) {
                 mkdirs(e.base / "r");
                 write_file(e.base / "r/.git", "gitdir:   \n");
                 cd(e.base / "r");
                 // workspace_state_root passes the walk's error through with its kind and text
                 // unchanged.
                 const std::string m = "Worktree resolution failed: 'gitdir:' line has empty path";
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::WorktreeResolutionFailed, m));
                 EXPECT_TRUE(RootFails(Kind::WorktreeResolutionFailed, m));
               }});
  t.push_back({"git_file_missing_gitdir_line", [](const Env& e) {
                 mkdirs(e.base / "r");
                 // Neither line begins with "gitdir:" exactly ("git dir:" has a space), so no line
                 // matches.
                 write_file(e.base / "r/.git", "worktree: x\ngit dir: y\n");
                 cd(e.base / "r");
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::WorktreeResolutionFailed,
                                       "Worktree resolution failed: '.git' file missing 'gitdir:' line"));
               }});
  t.push_back({"git_file_bad_commondir", [](const Env& e) {
                 mkdirs(e.base / "g");
                 write_file(e.base / "g/commondir", "../nonexistent\n");
                 mkdirs(e.base / "r");
                 write_file(e.base / "r/.git", "gitdir: " + (e.base / "g").native());
                 cd(e.base / "r");
                 // The reported path is the joined, uncanonical common path, because it is
                 // displayed only after fs::canonical has failed on it.
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::WorktreeResolutionFailed,
                                       "Worktree resolution failed: cannot canonicalize commondir path: " +
                                           (e.base / "g/../nonexistent").native()));
               }});
  t.push_back({"git_file_gitdir_missing", [](const Env& e) {
                 mkdirs(e.base / "r");
                 // With gitdir r/gone missing, the stat of its commondir file fails, so the common
                 // folder is the gitdir itself. The canonicalisation error then names it, even
                 // though it is the gitdir that is absent.
                 write_file(e.base / "r/.git", "gitdir: gone");
                 cd(e.base / "r");
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::WorktreeResolutionFailed,
                                       "Worktree resolution failed: cannot canonicalize commondir path: " +
                                           (e.base / "r/gone").native()));
               }});
  t.push_back({"git_file_commondir_is_root", [](const Env& e) {
                 mkdirs(e.base / "g");
                 // The absolute commondir "/" is canonical but has no relative path, so there is
                 // no parent to return.
                 write_file(e.base / "g/commondir", "/");
                 mkdirs(e.base / "r");
                 write_file(e.base / "r/.git", "gitdir: ../g");
                 cd(e.base / "r");
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::WorktreeResolutionFailed,
                                       "Worktree resolution failed: commondir path has no parent"));
               }});
  t.push_back({"git_files_at_and_past_their_size_limit", [](const Env& e) {
                 // Each padded with blanks, which neither file's reading keeps.
                 mkdirs(e.base / "x/.git/worktrees/w");
                 mkdirs(e.base / "w");
                 // Both files are first written in their short form. Each is then checked alone at
                 // 65536 bytes and at one byte more, and restored before the other's turn.
                 const fs::path commondir = e.base / "x/.git/worktrees/w/commondir", git = e.base / "w/.git";
                 // The padding is blanks after the text: trim removes them from the gitdir value,
                 // and the commondir is trimmed whole. size must be at least text.size().
                 const auto padded = [](std::string text, std::size_t size) {
                   return text + std::string(size - text.size(), ' ');
                 };
                 const std::pair<fs::path, std::string> files[] = {{git, "gitdir: ../x/.git/worktrees/w\n"},
                                                                   {commondir, "../..\n"}};
                 for (const auto& [file, text] : files) write_file(file, text);
                 for (const auto& [file, text] : files) {
                   SCOPED_TRACE(file.filename().native());
                   write_file(file, padded(text, GIT_FILE_MAX_BYTES));
                   EXPECT_TRUE(PathIs(resolve_worktree_root(e.base / "w", git), fs::canonical(e.base / "x")));
                   write_file(file, padded(text, GIT_FILE_MAX_BYTES + 1));
                   EXPECT_TRUE(FailsWith(resolve_worktree_root(e.base / "w", git), Kind::IoError,
                                         "IO error: File too large"));
                   write_file(file, text);
                 }
               }});
  t.push_back({"git_file_not_utf8", [](const Env& e) {
                 mkdirs(e.base / "r");
                 // The byte 0xFF makes the file invalid UTF-8, which read_git_file reports as an
                 // IO error rather than a resolution failure.
                 write_file(e.base / "r/.git", "gitdir: /x\xFF\n");
                 cd(e.base / "r");
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::IoError,
                                       "IO error: stream did not contain valid UTF-8"));
               }});
  t.push_back({"linked_worktree_git", [](const Env& e) {
                 const std::string main = (e.home / "main").native(), wt = (e.home / "wt").native();
                 // The identity is given on the command line because the parent points git's
                 // global configuration at /dev/null.
                 sh("git init -q '" + main + "'");
                 sh("git -C '" + main +
                    "' -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init");
                 sh("git -C '" + main + "' worktree add -q '" + wt + "' 2>&1");
                 // git worktree add leaves a ".git" file in wt naming main/.git/worktrees/wt,
                 // which holds a commondir file; both places must yield main's id.
                 ASSERT_TRUE(fs::is_regular_file(e.home / "wt/.git"));
                 mkdirs(e.home / "wt/sub");
                 cd(e.home / "wt/sub");
                 EXPECT_TRUE(IdIs(id_of(e.home / "main")));
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "main")));
                 cd(e.home / "main");
                 EXPECT_TRUE(IdIs(id_of(e.home / "main")));
               }});
  t.push_back({"git_entry_permission_denied_passed_over", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 mkdirs(e.home / "r/locked/in");
                 cd(e.home / "r/locked/in");
                 // The walk from r/locked/in must meet EACCES on the ".git" entries it may not
                 // examine, pass over them, and reach r.
                 const bool as_root = ::geteuid() == 0;
                 if (as_root) {
                   // Root passes every permission check: look through the eyes of "nobody".
                   fs::permissions(e.base.parent_path(),
                                   fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
                   fs::permissions(e.home / "r/locked", fs::perms::owner_all);
                   ASSERT_EQ(::setgid(65534), 0);
                   ASSERT_EQ(::setuid(65534), 0);
                 } else {
                   fs::permissions(e.home / "r/locked", fs::perms::none);
                 }
                 struct stat st;
                 ASSERT_NE(::lstat((e.home / "r/locked/.git").c_str(), &st), 0);
                 ASSERT_EQ(errno, EACCES);
                 EXPECT_TRUE(IdIs(id_of(e.home / "r")));
                 // Restored so the folder can be removed; in the root case the parent's chmod -R
                 // does it.
                 if (!as_root) fs::permissions(e.home / "r/locked", fs::perms::owner_all);
               }});
  t.push_back({"id_replaces_invalid_utf8", [](const Env& e) {
                 mkdirs(e.home / "r\xFF" / ".git");
                 cd(e.home / "r\xFF");
                 // display replaces the invalid byte with U+FFFD (bytes EF BF BD), and that
                 // replacement appears in the id.
                 EXPECT_TRUE(IdIs(id_text(e.home.native() + "/r\xEF\xBF\xBD")));
               }});
  t.push_back({"no_repository", [](const Env& e) {
                 require_no_repository(e);
                 mkdirs(e.base / "norepo/deep");
                 cd(e.base / "norepo/deep");
                 EXPECT_TRUE(FailsWith(workspace_id(), Kind::NotInGitRepo, NOT_IN_REPO));
                 EXPECT_TRUE(RootFails(Kind::NotInGitRepo, NOT_IN_REPO));
               }});
  // With an override the git walk is never run, so the missing repository does not matter.
  t.push_back({"no_repository_with_override", [](const Env& e) {
                 mkdirs(e.base / "norepo");
                 cd(e.base / "norepo");
                 set_env(OVERRIDE, (e.home / "state").native());
                 EXPECT_TRUE(RootIs(e.home / "state"));
               }});

  // The override.
  t.push_back({"override_set", [](const Env& e) {
                 mkdirs(e.home / "state");
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 set_env(OVERRIDE, (e.home / "state").native());
                 EXPECT_TRUE(RootIs(e.home / "state"));
               }});
  t.push_back({"override_blank_is_unset", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 // An override that trims to nothing counts as unset, and the default root under
                 // HOME is used.
                 set_env(OVERRIDE, "  \t ");
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
               }});
  t.push_back({"override_blank_no_repository", [](const Env& e) {
                 require_no_repository(e);
                 mkdirs(e.base / "norepo");
                 cd(e.base / "norepo");
                 set_env(OVERRIDE, " ");
                 // A blank override falls back to the default, whose git walk then fails.
                 EXPECT_TRUE(RootFails(Kind::NotInGitRepo, NOT_IN_REPO));
               }});
  t.push_back({"override_blanks_around", [](const Env& e) {
                 mkdirs(e.home / "state");
                 set_env(OVERRIDE, " \t" + (e.home / "state").native() + " \n");
                 EXPECT_TRUE(RootIs(e.home / "state"));
               }});
  t.push_back({"override_unicode_blanks_around", [](const Env& e) {
                 // Unicode White_Space at both ends (no-break space, ideographic space, paragraph
                 // separator) is trimmed, not only ASCII blanks.
                 set_env(OVERRIDE, "\u00A0\u3000" + (e.home / "state").native() + "\u2029");
                 EXPECT_TRUE(RootIs(e.home / "state"));
               }});
  t.push_back({"override_changed", [](const Env& e) {
                 // The remembered root is keyed by the override's raw value, so each change
                 // resolves again.
                 set_env(OVERRIDE, (e.home / "a").native());
                 EXPECT_TRUE(RootIs(e.home / "a"));
                 set_env(OVERRIDE, (e.home / "b").native());
                 EXPECT_TRUE(RootIs(e.home / "b"));
               }});
  t.push_back({"override_removed", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 set_env(OVERRIDE, (e.home / "a").native());
                 EXPECT_TRUE(RootIs(e.home / "a"));
                 unset_env(OVERRIDE);
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
               }});
  t.push_back({"override_made_blank", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 set_env(OVERRIDE, (e.home / "a").native());
                 EXPECT_TRUE(RootIs(e.home / "a"));
                 set_env(OVERRIDE, "   ");
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
               }});
  t.push_back({"override_added", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
                 set_env(OVERRIDE, (e.home / "a").native());
                 EXPECT_TRUE(RootIs(e.home / "a"));
               }});
  t.push_back({"override_not_utf8_is_unset", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 // env_text treats a value that is not valid UTF-8 as unset, so the default root
                 // is used.
                 set_env(OVERRIDE, (e.home / "\xFF").native());
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
               }});
  // The override stays unset throughout, so the remembered root is returned without looking at the
  // repository, the current directory or HOME again.
  t.push_back({"remembered_root_survives_cwd_home_and_repo_changes", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 const fs::path root = default_root(e, e.home / "r");
                 EXPECT_TRUE(RootIs(root));
                 fs::remove(e.home / "r/.git");
                 mkdirs(e.base / "elsewhere");
                 cd(e.base / "elsewhere");
                 set_env("HOME", (e.base / "elsewhere").native());
                 EXPECT_TRUE(RootIs(root));
               }});
  t.push_back({"remembered_override_compared_untrimmed", [](const Env& e) {
                 const std::string a = (e.home / "a").native();
                 set_env(OVERRIDE, a);
                 EXPECT_TRUE(RootIs(e.home / "a"));
                 // The same value again keeps the remembered root, even though it would now fail.
                 mkdirs(e.base / "other");
                 // After HOME moves away, the same raw value returns the remembered root
                 // unvalidated. One added blank is a different raw value, so the root is validated
                 // again against the new HOME and refused.
                 set_env("HOME", (e.base / "other").native());
                 set_env(OVERRIDE, a);
                 EXPECT_TRUE(RootIs(e.home / "a"));
                 // A blank more is a change: the root is resolved and validated again.
                 set_env(OVERRIDE, a + " ");
                 EXPECT_TRUE(RootNotUnderHome(e.home / "a", e.base / "other"));
               }});

  // Forbidden values, also after lexical normalisation; the test variable does not lift them.
  const std::vector<std::pair<std::string, std::string>> forbidden = {
      {"slash", "/"},
      {"tilde", "~"},
      {"tmp", "/tmp"},
      {"tmp_blanks", " /tmp \t"},
      {"tilde_blanks", "\t~\n"},
      {"double_slash", "//"},
      {"triple_slash", "///"},
      {"tmp_trailing", "/tmp/"},
      {"tmp_dot_inside", "/./tmp"},
      {"tmp_dot_after", "/tmp/."},
      {"tmp_doubled", "//tmp//"},
      {"tmp_above_root", "/../tmp"},
      {"tmp_dotdot", "/tmp/x/.."},
      {"slash_dotdot", "/tmp/.."},
      {"tilde_trailing", "~/"},
      {"tilde_dot_before", "./~"},
      {"tilde_dot_after", "~/."},
  };
  for (const auto& [name, value] : forbidden) {
    // The value is copied into the lambda because the bodies run long after make_cases returns and
    // the local list is gone.
    t.push_back({"forbidden_" + name, [value = value](const Env&) {
                   // The message quotes the trimmed text, not its normal form, so the expectation
                   // trims the same blanks the values use.
                   const std::string text(
                       value.substr(value.find_first_not_of(" \t\n"),
                                    value.find_last_not_of(" \t\n") - value.find_first_not_of(" \t\n") + 1));
                   const std::string m = "Invalid state root: root is forbidden path: " + text;
                   set_env(OVERRIDE, value);
                   EXPECT_TRUE(RootFails(Kind::InvalidStateRoot, m));
                   // The forbidden list is checked before the test variable is read, so setting it
                   // changes nothing.
                   set_env(ALLOW, "1");
                   EXPECT_TRUE(RootFails(Kind::InvalidStateRoot, m));
                 }});
  }
  t.push_back({"empty_after_normalisation", [](const Env&) {
                 // Relative texts that normalise to nothing: "./a/../." keeps "a", then drops it
                 // for "..", leaving the empty text.
                 for (const char* v : {".", "./", "a/..", "./a/../."}) {
                   set_env(OVERRIDE, v);
                   EXPECT_TRUE(RootFails(Kind::InvalidStateRoot, "Invalid state root: root is empty")) << v;
                 }
               }});
  t.push_back({"tmp_subfolder_not_forbidden", [](const Env& e) {
                 const fs::path p = "/tmp/quarnel-ws-not-forbidden";
                 set_env(OVERRIDE, p.native());
                 // weakly_canonical gives the form the library reports if "/tmp" is itself a link.
                 // The failure is not remembered, so the second call, with the same override and
                 // the test variable set, resolves again and is accepted.
                 EXPECT_TRUE(RootNotUnderHome(fs::weakly_canonical(p), e.home));
                 set_env(ALLOW, "1");
                 EXPECT_TRUE(RootIs(p));
               }});

  // The under-home test.
  t.push_back({"outside_home_refused", [](const Env& e) {
                 mkdirs(e.base / "outside");
                 set_env(OVERRIDE, (e.base / "outside").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.home));
               }});
  const std::vector<std::pair<std::string, std::string>> lifting = {
      {"1", "1"}, {"TRUE", "TRUE"}, {"true", "true"}, {"True", "True"}, {"tRuE", "tRuE"}};
  for (const auto& [name, value] : lifting) {
    t.push_back({"outside_home_allowed_" + name, [value = value](const Env& e) {
                   mkdirs(e.base / "outside");
                   set_env(OVERRIDE, (e.base / "outside").native());
                   set_env(ALLOW, value);
                   EXPECT_TRUE(RootIs(e.base / "outside"));
                 }});
  }
  const std::vector<std::pair<std::string, std::string>> not_lifting = {
      {"yes", "yes"}, {"blank_1", " 1"},       {"1_blank", "1 "},  {"0", "0"},
      {"empty", ""},  {"true_blank", "true "}, {"false", "false"}, {"truthy", "truee"}};
  for (const auto& [name, value] : not_lifting) {
    t.push_back({"outside_home_not_allowed_" + name, [value = value](const Env& e) {
                   mkdirs(e.base / "outside");
                   set_env(OVERRIDE, (e.base / "outside").native());
                   set_env(ALLOW, value);
                   EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.home));
                 }});
  }
  t.push_back({"allow_not_utf8_does_not_lift", [](const Env& e) {
                 mkdirs(e.base / "outside");
                 set_env(OVERRIDE, (e.base / "outside").native());
                 set_env(ALLOW, "1\xFF");
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.home));
               }});
  t.push_back({"missing_outside_home_refused", [](const Env& e) {
                 // Components that do not exist are kept lexically after the canonical nearest
                 // existing ancestor, so a root yet to be created is still judged.
                 set_env(OVERRIDE, (e.base / "outside/new/deeper").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside/new/deeper", e.home));
               }});
  t.push_back({"missing_outside_home_allowed_by_test_variable", [](const Env& e) {
                 set_env(OVERRIDE, (e.base / "outside/new").native());
                 set_env(ALLOW, "TRUE");
                 EXPECT_TRUE(RootIs(e.base / "outside/new"));
               }});
  t.push_back({"missing_under_home_accepted", [](const Env& e) {
                 set_env(OVERRIDE, (e.home / "new/deeper").native());
                 EXPECT_TRUE(RootIs(e.home / "new/deeper"));
                 // Resolving accepts the missing folder but creates none of it.
                 EXPECT_FALSE(fs::exists(e.home / "new"));
               }});
  t.push_back({"home_itself_accepted", [](const Env& e) {
                 set_env(OVERRIDE, e.home.native());
                 // The test expects HOME itself to count as inside HOME.
                 EXPECT_TRUE(RootIs(e.home));
               }});
  t.push_back({"home_sibling_with_common_prefix_refused", [](const Env& e) {
                 mkdirs(e.base / "home2");
                 // base/home2 shares the text prefix of base/home but not a whole component, and
                 // is refused.
                 set_env(OVERRIDE, (e.base / "home2").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "home2", e.home));
               }});
  t.push_back({"symlink_escape_refused", [](const Env& e) {
                 mkdirs(e.base / "outside");
                 symlink_to(e.base / "outside", e.home / "link");
                 set_env(OVERRIDE, (e.home / "link/state").native());
                 // The link inside HOME is resolved, and the message reports where it really
                 // leads.
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside/state", e.home));
               }});
  t.push_back({"dangling_symlink_escape_refused", [](const Env& e) {
                 // The dangling link is followed to where its target would be, so it cannot be
                 // used to escape HOME either.
                 symlink_to(e.base / "outside/missing", e.home / "dangle");
                 set_env(OVERRIDE, (e.home / "dangle/x").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside/missing/x", e.home));
               }});
  t.push_back({"relative_dangling_symlink_inside_home_accepted", [](const Env& e) {
                 // The relative target "inside" resolves to home/inside, which is under HOME.
                 symlink_to("inside", e.home / "rel");
                 set_env(OVERRIDE, (e.home / "rel").native());
                 EXPECT_TRUE(RootIs(e.home / "rel"));
               }});
  t.push_back({"dotdot_escape_refused", [](const Env& e) {
                 // "nope" does not exist, so each ".." folds lexically, which is the real parent
                 // here since the components so far hold no links: home/nope/../.. is base, and
                 // the root is base/outside.
                 set_env(OVERRIDE, (e.home / "nope/../../outside").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.home));
               }});
  t.push_back({"dotdot_into_home_accepted", [](const Env& e) {
                 set_env(OVERRIDE, (e.base / "outside/../home/state").native());
                 // base/outside does not exist and folds away to base/home/state. The accepted
                 // root is returned exactly as given, not in its normal form.
                 EXPECT_TRUE(RootIs(e.base / "outside/../home/state"));
               }});
  t.push_back({"home_through_symlink", [](const Env& e) {
                 symlink_to(e.home, e.base / "homelink");
                 set_env("HOME", (e.base / "homelink").native());
                 set_env(OVERRIDE, (e.home / "state").native());
                 // HOME through a link is made canonical before comparison, so e.home/state is
                 // inside and the message names e.home.
                 EXPECT_TRUE(RootIs(e.home / "state"));
                 mkdirs(e.base / "outside");
                 set_env(OVERRIDE, (e.base / "outside").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.home));
               }});
  t.push_back({"home_missing", [](const Env& e) {
                 set_env("HOME", (e.base / "nohome").native());
                 set_env(OVERRIDE, (e.base / "nohome/state").native());
                 // A missing HOME is made canonical lexically like a missing root, so the
                 // under-home test still applies to it.
                 EXPECT_TRUE(RootIs(e.base / "nohome/state"));
                 set_env(OVERRIDE, (e.base / "outside").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.base / "nohome"));
               }});
  // A root or HOME that cannot be made canonical gives nothing to compare: the test passes.
  t.push_back({"root_not_canonical_passes_home_test", [](const Env& e) {
                 // A link to itself, and two links to each other, exceed the limit of 40 links and
                 // fail with ELOOP. Nothing is compared, so the root is accepted.
                 symlink_to("loop", e.base / "loop");
                 symlink_to("pong", e.base / "ping");
                 symlink_to("ping", e.base / "pong");
                 for (const char* p : {"loop/state", "ping/state", "loop"}) {
                   set_env(OVERRIDE, (e.base / p).native());
                   EXPECT_TRUE(RootIs(e.base / p)) << p;
                 }
                 // root passes every permission check, so the locked folder would not fail there.
                 if (::geteuid() != 0) {  // a folder that may not be looked into
                   mkdirs(e.base / "locked/sub");
                   fs::permissions(e.base / "locked", fs::perms::none);
                   set_env(OVERRIDE, (e.base / "locked/sub/state").native());
                   EXPECT_TRUE(RootIs(e.base / "locked/sub/state"));
                   fs::permissions(e.base / "locked", fs::perms::owner_all);
                 }
               }});
  t.push_back({"home_not_canonical_passes_home_test", [](const Env& e) {
                 symlink_to("loop", e.base / "loop");
                 mkdirs(e.base / "outside");
                 set_env("HOME", (e.base / "loop/home").native());
                 set_env(OVERRIDE, (e.base / "outside").native());
                 EXPECT_TRUE(RootIs(e.base / "outside"));
               }});
  t.push_back({"tilde_taken_literally", [](const Env& e) {
                 mkdirs(e.home / "work");
                 cd(e.home / "work");
                 // "~" is not expanded. The relative text is judged against the current folder,
                 // home/work, so it lies under HOME, and ensure_dir creates work/~/state/bus.
                 set_env(OVERRIDE, "~/state");
                 EXPECT_TRUE(RootIs("~/state"));
                 EXPECT_TRUE(PathIs(workspace_state_ensure_dir("bus"), "~/state/bus"));
                 EXPECT_TRUE(fs::is_directory(e.home / "work/~/state/bus"));
               }});
  t.push_back({"tilde_taken_literally_outside_home", [](const Env& e) {
                 mkdirs(e.base / "outside");
                 cd(e.base / "outside");
                 set_env(OVERRIDE, "~/state");
                 // The same relative text from outside HOME canonicalises to outside/~/state and
                 // is refused.
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside/~/state", e.home));
               }});
  t.push_back({"relative_override_stays_relative", [](const Env& e) {
                 cd(e.home);
                 set_env(OVERRIDE, "state/x");
                 EXPECT_TRUE(RootIs("state/x"));
               }});

  // HOME.
  t.push_back({"home_empty_counts_as_unset", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 // The tests expect an empty HOME, an unset HOME and one that is not valid UTF-8
                 // all to count as no HOME.
                 set_env("HOME", "");
                 EXPECT_TRUE(RootFails(Kind::IoError, "IO error: HOME environment variable not set"));
               }});
  t.push_back({"home_unset", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 unset_env("HOME");
                 EXPECT_TRUE(RootFails(Kind::IoError, "IO error: HOME environment variable not set"));
               }});
  t.push_back({"home_not_utf8_counts_as_unset", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 set_env("HOME", e.home.native() + "\xFF");
                 EXPECT_TRUE(RootFails(Kind::IoError, "IO error: HOME environment variable not set"));
               }});
  t.push_back({"home_empty_skips_home_test", [](const Env& e) {
                 mkdirs(e.base / "outside");
                 // With no HOME, validate_root has nothing to compare against and accepts a root
                 // anywhere that passes the forbidden list.
                 set_env("HOME", "");
                 set_env(OVERRIDE, (e.base / "outside").native());
                 EXPECT_TRUE(RootIs(e.base / "outside"));
               }});

  // Paths under the root.
  t.push_back(
      {"subpaths", [](const Env& e) {
         set_env(OVERRIDE, (e.home / "state").native());
         const std::string parent = "Invalid state root: subpath contains invalid component: ParentDir";
         const std::string root = "Invalid state root: subpath contains invalid component: RootDir";
         EXPECT_TRUE(FailsWith(workspace_state_path("../x"), Kind::InvalidStateRoot, parent));
         // Any ".." is refused, even one that would stay inside the root, as in "a/../b".
         EXPECT_TRUE(FailsWith(workspace_state_path("a/../b"), Kind::InvalidStateRoot, parent));
         EXPECT_TRUE(FailsWith(workspace_state_path("/etc"), Kind::InvalidStateRoot, root));
         EXPECT_TRUE(FailsWith(workspace_state_path("//etc"), Kind::InvalidStateRoot, root));
         // "." and empty components (doubled or trailing slashes) are skipped, and the empty
         // subpath gives the root itself.
         EXPECT_TRUE(PathIs(workspace_state_path("./bus//tasks"), e.home.native() + "/state/bus/tasks"));
         EXPECT_TRUE(PathIs(workspace_state_path("a/./b/"), e.home.native() + "/state/a/b"));
         EXPECT_TRUE(PathIs(workspace_state_path(""), e.home / "state"));
         EXPECT_TRUE(PathIs(workspace_state_path("shell-telemetry.db"), e.home / "state/shell-telemetry.db"));
         EXPECT_TRUE(FailsWith(workspace_state_ensure_dir("../x"), Kind::InvalidStateRoot, parent));
         // The refused ensure_dir call created neither the root nor anything beside it.
         EXPECT_FALSE(fs::exists(e.home / "state"));
         EXPECT_FALSE(fs::exists(e.home / "x"));
       }});
  t.push_back({"subpath_passes_root_error_on", [](const Env& e) {
                 require_no_repository(e);
                 mkdirs(e.base / "norepo");
                 cd(e.base / "norepo");
                 EXPECT_TRUE(FailsWith(workspace_state_path("bus"), Kind::NotInGitRepo, NOT_IN_REPO));
                 EXPECT_TRUE(FailsWith(workspace_state_ensure_dir("bus"), Kind::NotInGitRepo, NOT_IN_REPO));
               }});
  t.push_back({"ensure_dir_creates", [](const Env& e) {
                 set_env(OVERRIDE, (e.home / "state").native());
                 EXPECT_TRUE(PathIs(workspace_state_ensure_dir("bus/tasks"), e.home / "state/bus/tasks"));
                 EXPECT_TRUE(fs::is_directory(e.home / "state/bus/tasks"));
                 // mkdir's 0777 under the child's umask 022 leaves 0755. A second call finds the
                 // folder and succeeds.
                 EXPECT_EQ(fs::status(e.home / "state/bus/tasks").permissions(),
                           fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
                 EXPECT_TRUE(PathIs(workspace_state_ensure_dir("bus/tasks"), e.home / "state/bus/tasks"));
                 EXPECT_TRUE(PathIs(workspace_state_ensure_dir(""), e.home / "state"));
               }});
  t.push_back(
      {"ensure_dir_over_file", [](const Env& e) {
         mkdirs(e.home / "state");
         write_file(e.home / "state/bus", "x");
         set_env(OVERRIDE, (e.home / "state").native());
         // mkdir fails with EEXIST on the file and stat finds no folder. For "bus/tasks" mkdir
         // gets ENOTDIR, which is not ENOENT, so the parent is not retried.
         EXPECT_TRUE(FailsWith(workspace_state_ensure_dir("bus"), Kind::IoError, "IO error: File exists"));
         EXPECT_TRUE(
             FailsWith(workspace_state_ensure_dir("bus/tasks"), Kind::IoError, "IO error: Not a directory"));
       }});
  t.push_back({"ensure_dir_root_is_a_file", [](const Env& e) {
                 write_file(e.home / "statefile", "x");
                 set_env(OVERRIDE, (e.home / "statefile").native());
                 // Nothing checks what the root is, so a file is accepted as a root; only creating
                 // it as a folder fails.
                 EXPECT_TRUE(RootIs(e.home / "statefile"));
                 EXPECT_TRUE(
                     FailsWith(workspace_state_ensure_dir(""), Kind::IoError, "IO error: File exists"));
               }});

  // Failures are not remembered.
  t.push_back({"failure_then_success_repository_created", [](const Env& e) {
                 require_no_repository(e);
                 mkdirs(e.base / "late");
                 cd(e.base / "late");
                 // Only success is remembered, so the repository made later is found on the next
                 // call.
                 EXPECT_TRUE(RootFails(Kind::NotInGitRepo, NOT_IN_REPO));
                 mkdirs(e.base / "late/.git");
                 EXPECT_TRUE(RootIs(default_root(e, e.base / "late")));
               }});
  t.push_back({"failure_then_success_test_variable_set", [](const Env& e) {
                 mkdirs(e.base / "outside");
                 set_env(OVERRIDE, (e.base / "outside").native());
                 EXPECT_TRUE(RootNotUnderHome(e.base / "outside", e.home));
                 set_env(ALLOW, "1");
                 EXPECT_TRUE(RootIs(e.base / "outside"));
               }});
  t.push_back({"failure_then_success_home_set", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 unset_env("HOME");
                 EXPECT_TRUE(RootFails(Kind::IoError, "IO error: HOME environment variable not set"));
                 set_env("HOME", e.home.native());
                 EXPECT_TRUE(RootIs(default_root(e, e.home / "r")));
               }});

  // Concurrency: first calls from many threads agree.
  t.push_back({"concurrent_first_calls", [](const Env& e) {
                 mkdirs(e.home / "r/.git");
                 cd(e.home / "r");
                 // Each slot starts as an empty-path success so the vector can be built, and each
                 // thread writes only its own slot.
                 std::vector<Result<fs::path>> results(16, Result<fs::path>(fs::path()));
                 std::vector<std::thread> threads;
                 for (auto& r : results) threads.emplace_back([&r] { r = workspace_state_root(); });
                 for (auto& th : threads) th.join();
                 // The mutex serialises the first calls, so the later threads see the remembered
                 // root and all agree.
                 for (const auto& r : results) EXPECT_TRUE(PathIs(r, default_root(e, e.home / "r")));
               }});
  return t;
}

const std::vector<Case>& cases() {
  // Built once per process: the parent needs only the names, the child needs only the body it
  // runs.
  static const std::vector<Case> table = make_cases();
  return table;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& c : cases()) names.push_back(c.name);
  return names;
}

// The child side: runs one case, selected by the environment.
// Disabled so that it runs only when the parent asks for it.
TEST(WorkspaceStateChild, DISABLED_Run) {
  const char* name = std::getenv(CASE_VAR);
  const char* base = std::getenv(BASE_VAR);
  ASSERT_TRUE(name != nullptr && base != nullptr) << "runs only as the child of WorkspaceStateCase";
  Env env;
  // Also sets the umask to 022 before any folder is made, so the mode check in ensure_dir_creates
  // has a known starting point.
  env.base = fs::canonical(base);
  env.home = env.base / "home";
  ::umask(022);
  mkdirs(env.home);
  set_env("HOME", env.home.native());
  unset_env(OVERRIDE);
  unset_env(ALLOW);
  cd(env.base);
  for (const auto& c : cases()) {
    // Names are unique, so the first match is the case; an unknown name fails rather than passing
    // silently.
    if (c.name == name) {
      c.body(env);
      return;
    }
  }
  FAIL() << "no case named " << name;
}

// The parent side: one fresh process per case.
class WorkspaceStateCase : public ::testing::TestWithParam<std::string> {};

TEST_P(WorkspaceStateCase, InFreshProcess) {
  const quarnel_base::testing::TempDir dir("quarnel-ws");
  const fs::path& outer = dir.path();
  // The base is a subfolder so its parent is the helper's own folder, which the permission case
  // opens to others.
  const fs::path base = outer / "w";
  fs::create_directory(base);

  quarnel_platform::process::Spec spec;
  // The filter selects only the child test, which would be skipped without
  // --gtest_also_run_disabled_tests since its name starts with DISABLED_.
  spec.argv = {fs::read_symlink("/proc/self/exe").native(), "--gtest_filter=WorkspaceStateChild.DISABLED_Run",
               "--gtest_also_run_disabled_tests", "--gtest_color=no"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // The child starts clean: no GoogleTest settings (a JSON report of its own would replace the
    // parent's), none of ours, no git repository or configuration from outside.
    if (kv.starts_with("GTEST_") || kv.starts_with("QUARNEL_") || kv.starts_with("GIT_") ||
        kv.starts_with("HOME=")) {
      // Each matching name goes in with nullopt, so the child starts without it as the comment
      // above describes; HOME is set afresh by the child.
      spec.env.emplace_back(std::string(kv.substr(0, kv.find('='))), std::nullopt);
    }
  }
  spec.env.emplace_back(CASE_VAR, GetParam());
  spec.env.emplace_back(BASE_VAR, base.native());
  // These git variables keep the machine's and the user's git configuration away from the git
  // commands of linked_worktree_git.
  spec.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  spec.env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  spec.time_limit = std::chrono::minutes(2);
  auto ran = quarnel_platform::process::run(spec);
  ASSERT_TRUE(ran) << ran.error();
  // The two streams are joined so any failure message shows everything the child printed.
  const std::string output = ran->out + ran->err;
  // The cases take permissions away; given back, the folder can go with the helper.
  std::system(("chmod -R u+rwx '" + outer.native() + "' 2>/dev/null").c_str());

  ASSERT_EQ(ran->exit_code, 0) << "child signal " << ran->signal << (ran->timed_out ? " (timed out)" : "")
                               << "\n"
                               << output;
  // A skip reported by the child is passed on as a skip of this case.
  if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
  // Exit code 0 alone would also follow a run that selected no test, so one passed test is
  // required in the output.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Each case's name becomes the test's name, so failures are reported per case.
INSTANTIATE_TEST_SUITE_P(Table, WorkspaceStateCase, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// message() is checked apart from any resolution: each kind's prefix followed by its detail.
TEST(WorkspaceStateError, Messages) {
  EXPECT_EQ(WorkspaceStateError(Kind::NotInGitRepo).message(), "Not inside a git repository");
  EXPECT_EQ(WorkspaceStateError(Kind::InvalidStateRoot, "root is empty").message(),
            "Invalid state root: root is empty");
  EXPECT_EQ(WorkspaceStateError(Kind::WorktreeResolutionFailed, "commondir path has no parent").message(),
            "Worktree resolution failed: commondir path has no parent");
  EXPECT_EQ(WorkspaceStateError(Kind::IoError, "HOME environment variable not set").message(),
            "IO error: HOME environment variable not set");
}

}  // namespace
}  // namespace quarnel_workspace_state

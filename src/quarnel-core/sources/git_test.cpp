#include "quarnel-core/sources/git.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"

namespace quarnel_core::sources::git {
namespace {

namespace fs = std::filesystem;

// Repositories made here, read by git without this machine's own configuration and never
// from a folder above the test's own.
class GitSource : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CEILING_DIRECTORIES", tmp_.path().string());
    for (const char* name : {"GIT_CONFIG_COUNT", "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_PARAMETERS"})
      env_.unset(name);
  }

  // Runs git for the test's own set-up; fails the test when git does.
  std::string git(const fs::path& dir, std::vector<std::string> args, std::int64_t date = 0,
                  std::optional<std::string> input = std::nullopt) {
    quarnel_platform::process::Spec spec;
    spec.argv = {"git", "-c", "commit.gpgsign=false"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir;
    spec.input = std::move(input);
    spec.env = {{"GIT_AUTHOR_NAME", "Test"},
                {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                {"GIT_COMMITTER_NAME", "Test"},
                {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
    if (date != 0) {
      const std::string d = "@" + std::to_string(date) + " +0000";
      spec.env.emplace_back("GIT_AUTHOR_DATE", d);
      spec.env.emplace_back("GIT_COMMITTER_DATE", d);
    }
    spec.time_limit = std::chrono::seconds(30);
    auto out = quarnel_platform::process::run(spec);
    EXPECT_TRUE(out && out->exit_code == 0)
        << "git " << testing::PrintToString(args) << ": " << (out ? out->err : out.error());
    return out ? out->out : std::string();
  }

  fs::path repo(const char* name) {
    const fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }

  void commit(const fs::path& dir, const std::string& subject, std::int64_t age) {
    git(dir, {"commit", "-q", "--allow-empty", "-m", subject}, quarnel_base::now_unix_secs() - age);
  }

  // Replaces the latest commit with one whose stored text is edit's; git's own commit command
  // would not write some of them.
  template <class Edit>
  void rewrite_head(const fs::path& dir, Edit edit) {
    std::string raw = git(dir, {"cat-file", "commit", "HEAD"});
    edit(raw);
    const std::string id(
        quarnel_base::trim(git(dir, {"hash-object", "-t", "commit", "-w", "--stdin"}, 0, raw)));
    git(dir, {"update-ref", "HEAD", id});
  }

  quarnel_base::testing::ScopedEnv env_;
  quarnel_base::testing::TempDir tmp_;
};

const Json NOTHING = Json::parse(R"({"branch":"unknown","commits_8h":0,"last_commit":""})");

TEST_F(GitSource, NoRepositoryNoGitNoFolderGiveTheEmptyResult) {
  fs::create_directories(tmp_ / "plain");
  EXPECT_EQ(info(tmp_ / "plain"), NOTHING);
  EXPECT_EQ(info(tmp_ / "no-such-folder"), NOTHING);
  const fs::path dir = repo("repo");
  commit(dir, "one", 60);
  fs::create_directories(tmp_ / "empty-path");
  env_.set("PATH", (tmp_ / "empty-path").string());
  EXPECT_EQ(info(dir), NOTHING);
}

TEST_F(GitSource, RepositoryWithoutCommitsHasOnlyItsBranch) {
  EXPECT_EQ(info(repo("fresh")), Json::parse(R"({"branch":"main","commits_8h":0,"last_commit":""})"));
}

TEST_F(GitSource, CountsTheLastEightHoursAndDescribesTheLatest) {
  const fs::path dir = repo("busy");
  commit(dir, "old work", 9 * 3600);
  commit(dir, "first", 3 * 3600);
  commit(dir, "second", 2 * 3600);
  commit(dir, "third", 3600);
  const Json r = info(dir);
  EXPECT_EQ(r["branch"], "main");
  EXPECT_EQ(r["commits_8h"], 3);
  const std::string last = r["last_commit"];
  EXPECT_TRUE(std::regex_match(last, std::regex("[0-9]+ [a-z]+ ago \u00b7 third"))) << last;

  git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(info(dir)["branch"], "unknown");

  const fs::path quiet = repo("quiet");
  commit(quiet, "long ago", 9 * 3600);
  EXPECT_EQ(info(quiet)["commits_8h"], 0);
}

TEST_F(GitSource, LastCommitIsCutInCharactersAndReadLossily) {
  const fs::path dir = repo("text");
  std::string subject(100, 'x');
  for (int i = 0; i < 60; ++i) subject += "\xC3\xA9";  // é
  // Old enough that git's relative age reads the same for the two readings below ("3 days
  // ago" for half a day either way); a minute-old commit turns from "60 seconds" to "61
  // seconds" between them on a slow machine.
  commit(dir, subject, 3 * 86400 + 43200);
  const std::string whole = run(dir, {"log", "-1", "--format=%ar \u00b7 %s"});
  const std::string last = info(dir)["last_commit"];
  EXPECT_EQ(quarnel_base::char_count(last), 140u);
  EXPECT_TRUE(quarnel_base::is_valid_utf8(last));
  EXPECT_EQ(whole.rfind(last, 0), 0u);

  commit(dir, "bad byte", 30);
  rewrite_head(dir, [](std::string& raw) { raw.replace(raw.rfind("bad byte"), 8, "bad \xff byte"); });
  const std::string lossy = info(dir)["last_commit"];
  EXPECT_NE(lossy.find(" \xC2\xB7 bad \xEF\xBF\xBD byte"), std::string::npos) << lossy;
}

// The repository's configuration is the agents' to write: one that asks for signatures would
// run its signature program on every read and mix that program's words into the output.
TEST_F(GitSource, RepositoryConfigCannotTurnSignaturesOn) {
  const fs::path dir = repo("signed");
  commit(dir, "signed work", 60);
  // Give the commit a signature header, as a signed commit has.
  rewrite_head(dir, [](std::string& raw) {
    raw.insert(raw.find('\n', raw.find("\ncommitter ") + 1) + 1,
               "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n");
  });

  const fs::path program = tmp_ / "signature-program";
  const fs::path ran = tmp_ / "signature-program-ran";
  std::ofstream(program) << "#!/bin/sh\necho ran >> '" << ran.string()
                         << "'\necho '[GNUPG:] GOODSIG 0 signer' >&2\necho signer words\n";
  fs::permissions(program, fs::perms::owner_all);
  git(dir, {"config", "log.showSignature", "true"});
  git(dir, {"config", "gpg.program", program.string()});

  const Json r = info(dir);
  EXPECT_EQ(r["commits_8h"], 1) << r.dump();
  EXPECT_TRUE(
      std::regex_match(r["last_commit"].get<std::string>(), std::regex("[^\n]* ago \u00b7 signed work")))
      << r.dump();
  EXPECT_FALSE(fs::exists(ran));
}

// A git that hangs holds a reading no longer than the one limit its three calls share: they
// run at once, a call still running when the limit passes is killed and reaped, and the calls
// that did answer keep their part of the answer.
TEST_F(GitSource, TheThreeCallsShareOneTimeLimit) {
  struct Case {
    const char* name;
    const char* body;  // of a stand-in git, after it logged its pid and arguments
    Json answer;
  };
  const Case cases[] = {
      {"every call hangs", "exec sleep 30", NOTHING},
      {"the branch call hangs, the others fail", "[ \"$1\" = branch ] && exec sleep 30; exit 1", NOTHING},
      {"the count hangs, the others answer",
       "case \"$*\" in *--since*) exec sleep 30;; *-1*) printf '1 hour ago \302\267 x\\n';; *) echo topic;; "
       "esac",
       Json::parse(R"({"branch":"topic","commits_8h":0,"last_commit":"1 hour ago \u00b7 x"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = tmp_ / "bin", log = tmp_ / "git-calls";
    fs::create_directories(bin);
    fs::remove(log);
    std::ofstream(bin / "git") << "#!/bin/sh\necho \"$$ $*\" >> '" << log.string() << "'\n" << c.body << "\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
    const auto t0 = std::chrono::steady_clock::now();
    // Long enough for the quick calls to end on a machine busy with other tests.
    EXPECT_EQ(info_within(tmp_.path(), std::chrono::milliseconds(2500)), c.answer);
    // Far below the 30 s a hung call would take, far above the limit on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    std::ifstream in(log);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      calls.push_back(line.substr(line.find(' ') + 1));
      const pid_t pid = std::stoi(line);
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "still running: " << line;
    }
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"branch --show-current", "log --since=8 hours ago --oneline",
                                               "log -1 --format=%ar \u00b7 %s"}));
  }
}

// Settings the caller's environment gives git the same way keep their meaning.
TEST_F(GitSource, CallersEnvironmentSettingsStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a repository owned by another user";
  const fs::path dir = repo("foreign");
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / ".git").c_str(), 65534, 65534), 0);
  EXPECT_EQ(info(dir)["branch"], "unknown");  // git refuses a repository of another owner
  env_.set("GIT_CONFIG_COUNT", "1");
  env_.set("GIT_CONFIG_KEY_0", "safe.directory");
  env_.set("GIT_CONFIG_VALUE_0", "*");
  EXPECT_EQ(info(dir)["branch"], "main");
}

// ---- The answer given again ----

class KeptGit : public GitSource {
 protected:
  void SetUp() override {
    GitSource::SetUp();
    // git through a stand-in that counts its runs.
    const char* path = std::getenv("PATH");
    const fs::path bin = tmp_ / "counting-bin";
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\necho run >> '" << runs_.string() << "'\nPATH='" << path
                               << "' exec git \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":" + path);
  }

  std::size_t runs() const {
    std::ifstream in(runs_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // How many git runs the kept reading took, checked against a fresh one.
  std::size_t kept_runs(const fs::path& dir, std::chrono::system_clock::time_point at) {
    const std::size_t before = runs();
    const Json got = info_at(dir, at);
    const std::size_t took = runs() - before;
    EXPECT_EQ(got, info_within(dir, TIME_LIMIT));
    return took;
  }

  std::string head_id(const fs::path& dir, const char* rev = "HEAD") {
    return std::string(quarnel_base::trim(git(dir, {"rev-parse", rev})));
  }

  // Writes over the file where it stands, same size, and puts its times back: only its change
  // time tells.
  static void write_in_place(const fs::path& p, const std::string& from, const std::string& to) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << p << " holds no " << from;
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)), static_cast<ssize_t>(to.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  static void put_times_back(const fs::path& p, const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  fs::path runs_ = tmp_ / "git-runs";
};

// Late enough that every file the steps write has settled by then, so each answer is kept and
// only what the steps change can tell a kept one from a fresh one.
std::chrono::system_clock::time_point settled_moment() {
  return std::chrono::system_clock::now() + std::chrono::hours(1);
}

// After each change, the kept answer is read again (three runs) and equals a fresh reading;
// asked once more, it is given without running git. Commits are hours old, so their relative
// age reads the same in both.
TEST_F(KeptGit, EqualsAFreshReadingAfterEveryChange) {
  const fs::path dir = repo("kept");
  commit(dir, "one", 5 * 3600);
  commit(dir, "two", 3 * 3600);
  const fs::path worktree = tmp_ / "worktree";
  const fs::path branch_file = dir / ".git" / "refs" / "heads" / "main";
  std::string one, two;
  struct Step {
    const char* name;
    const fs::path& where;
    std::function<void()> change;
  } steps[] = {
      {"the first reading", dir, [] {}},
      {"a commit", dir, [&] { commit(dir, "three", 2 * 3600); }},
      {"amended, the branch file's and HEAD's times put back", dir,
       [&] {
         struct stat ref {
         }, head{};
         ASSERT_EQ(::stat(branch_file.c_str(), &ref), 0);
         ASSERT_EQ(::stat((dir / ".git" / "HEAD").c_str(), &head), 0);
         git(dir, {"commit", "-q", "--amend", "--allow-empty", "-m", "three, amended"},
             quarnel_base::now_unix_secs() - 2 * 3600);
         put_times_back(branch_file, ref);
         put_times_back(dir / ".git" / "HEAD", head);
       }},
      {"another branch checked out", dir,
       [&] {
         git(dir, {"checkout", "-q", "-b", "side", "HEAD~1"});
       }},
      {"the branch reset", dir,
       [&] {
         one = head_id(dir, "main~2");
         two = head_id(dir, "main~1");
         git(dir, {"reset", "-q", "--soft", "main"});
       }},
      {"every ref packed", dir,
       [&] {
         git(dir, {"pack-refs", "--all"});
       }},
      {"the packed branch written over in place", dir,
       [&] {
         write_in_place(dir / ".git" / "packed-refs", head_id(dir) + " refs/heads/side",
                        one + " refs/heads/side");
       }},
      {"a loose branch file made", dir,
       [&] {
         git(dir, {"update-ref", "refs/heads/side", two});
       }},
      {"the loose branch file written over in place", dir,
       [&] { write_in_place(dir / ".git" / "refs" / "heads" / "side", two, one); }},
      {"a detached head", dir,
       [&] {
         git(dir, {"checkout", "-q", "--detach", "main"});
       }},
      {"a worktree", worktree,
       [&] {
         git(dir, {"worktree", "add", "-q", "-b", "other", worktree.string(), "main"});
       }},
      {"a commit in the worktree", worktree, [&] { commit(worktree, "in the worktree", 3600); }},
      {"the worktree's branch moved from the main one", worktree,
       [&] {
         git(dir, {"update-ref", "refs/heads/other", two});
       }},
  };
  const auto at = settled_moment();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(kept_runs(s.where, at), 3u);
    EXPECT_EQ(kept_runs(s.where, at), 0u);
  }
}

// An answer is not given again when it might not be git's: it was read while its files may
// still have been changing unseen, a call failed, it is older than the bound, or the clock went
// back.
TEST_F(KeptGit, GivesNothingAgainThatMightNotHold) {
  const fs::path dir = repo("busy");
  commit(dir, "one", 3600);
  const fs::path fresh = repo("fresh");  // no commit: the log calls fail
  fs::create_directories(tmp_ / "plain");
  using std::chrono::seconds;
  struct Case {
    const char* name;
    fs::path where;
    bool first_now;  // the first reading at the present moment, else at the case's own late one
    seconds second;  // after the first reading
    std::size_t second_runs;
  } cases[] = {
      {"read just after its files changed", dir, true, SETTLED_AFTER + seconds(1), 3},
      {"a call failed", fresh, false, seconds(0), 3},
      {"no repository", tmp_ / "plain", false, seconds(0), 3},
      {"older than the bound", dir, false, REUSE_WITHIN, 3},
      {"the clock went back", dir, false, seconds(-1), 3},
      {"within the bound", dir, false, REUSE_WITHIN - seconds(1), 0},
  };
  // Each case an hour after the one before, so none finds what another kept.
  auto late = settled_moment();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    late += std::chrono::hours(1);
    const auto first = c.first_now ? std::chrono::system_clock::now() : late;
    info_at(c.where, first);
    EXPECT_EQ(kept_runs(c.where, first + c.second), c.second_runs);
  }
}

}  // namespace
}  // namespace quarnel_core::sources::git

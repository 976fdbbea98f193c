#include "quarnel-core/sources/git.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
  commit(dir, subject, 60);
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

// A git that hangs holds a reading no longer than the one limit its three calls share: a call
// that would start after the limit has passed is never started.
TEST_F(GitSource, TheThreeCallsShareOneTimeLimit) {
  struct Case {
    const char* name;
    const char* body;  // of a stand-in git; $n is how many calls came before this one
    std::size_t starts;
  };
  const Case cases[] = {
      {"the first call hangs", "exec sleep 30", 1},
      {"the second call hangs", "[ \"$n\" -ge 1 ] && exec sleep 30; exit 1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = tmp_ / "bin", log = tmp_ / "git-calls";
    fs::create_directories(bin);
    fs::remove(log);
    std::ofstream(bin / "git") << "#!/bin/sh\nn=$(cat '" << log.string()
                               << "' 2>/dev/null | wc -l)\necho \"$*\" >> '" << log.string() << "'\n"
                               << c.body << "\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(info_within(tmp_.path(), std::chrono::milliseconds(1000)), NOTHING);
    std::ifstream in(log);
    std::size_t starts = 0;
    for (std::string line; std::getline(in, line);) ++starts;
    EXPECT_EQ(starts, c.starts);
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

}  // namespace
}  // namespace quarnel_core::sources::git

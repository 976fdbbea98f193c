#include "quarnel-core/sources/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/process.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/util/file_key.hpp"

namespace quarnel_core::sources::git {

namespace {

constexpr std::size_t LAST_COMMIT_CHARS = 140;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Settings given through the environment outrank every configuration file. They are added
// after any the caller's environment already gives this way, which keep their meaning.
EnvChanges config_overrides() {
  static constexpr std::pair<std::string_view, std::string_view> OVERRIDES[] = {
      {"log.showSignature", "false"}, {"core.fsmonitor", "false"}};
  std::size_t base = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    const std::string_view text = count;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) base = n;
  }
  EnvChanges env;
  for (std::size_t i = 0; i < std::size(OVERRIDES); ++i) {
    const std::string n = std::to_string(base + i);
    env.emplace_back("GIT_CONFIG_KEY_" + n, std::string(OVERRIDES[i].first));
    env.emplace_back("GIT_CONFIG_VALUE_" + n, std::string(OVERRIDES[i].second));
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(base + std::size(OVERRIDES)));
  return env;
}

std::int64_t line_count(std::string_view trimmed) {
  if (trimmed.empty()) return 0;
  return static_cast<std::int64_t>(std::count(trimmed.begin(), trimmed.end(), '\n')) + 1;
}

// git's output, or nullopt when it could not be started, failed or ran out of time.
std::optional<std::string> run_checked(const std::filesystem::path& project_dir,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds time_limit) {
  quarnel_platform::process::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = project_dir;
  spec.env = config_overrides();
  spec.time_limit = time_limit;
  const auto out = quarnel_platform::process::run(spec);
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  return std::string(quarnel_base::trim(quarnel_base::lossy_utf8(out->out)));
}

struct Reading {
  Json answer;
  bool complete = true;  // every call succeeded
};

Reading read_within(const std::filesystem::path& project_dir, std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  // The three calls only read the repository, so they run at once and the reading costs the
  // slowest of them, not their sum. Each is given what is left of the one limit when it
  // starts, so none outlives it.
  static const std::array<std::vector<std::string>, 3> CALLS{{
      {"branch", "--show-current"},
      {"log", "--since=8 hours ago", "--oneline"},
      {"log", "-1", "--format=%ar \u00b7 %s"},
  }};
  std::array<std::optional<std::string>, CALLS.size()> outs;
  const auto call = [&](std::size_t i) noexcept {
    try {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) outs[i] = run_checked(project_dir, CALLS[i], left);
    } catch (...) {
      outs[i].reset();  // no memory for the run: the call failed
    }
  };
  std::vector<std::thread> others;
  others.reserve(CALLS.size() - 1);
  std::vector<std::size_t> here{0};
  for (std::size_t i = 1; i < CALLS.size(); ++i) {
    try {
      others.emplace_back(call, i);
    } catch (const std::system_error&) {
      here.push_back(i);  // no thread to be had: the call runs after the others
    }
  }
  for (std::size_t i : here) call(i);
  for (auto& t : others) t.join();

  Reading r;
  r.complete = std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o.has_value(); });
  std::string branch = outs[0].value_or("");
  const std::int64_t commits = line_count(outs[1].value_or(""));
  const std::string last = outs[2].value_or("");
  r.answer = Json::object();
  r.answer["branch"] = branch.empty() ? std::string("unknown") : std::move(branch);
  r.answer["commits_8h"] = commits;
  r.answer["last_commit"] = std::string(quarnel_base::take_chars(last, LAST_COMMIT_CHARS));
  return r;
}

// ---- What an answer was read against ----

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

// A file git's answer depends on: how it stood, or that it was not there.
struct Stamp {
  bool present = false;
  util::FileKey key;
  bool operator==(const Stamp&) const = default;
};

// Everything an answer was read against. Two readings with equal bases give the same answer,
// but for the clock.
struct Basis {
  std::string env;  // the whole environment git runs in: its search path, HOME, its own settings
  std::string head;
  std::vector<Stamp> stamps;
  bool operator==(const Basis&) const = default;
};

// Small files of git's own: HEAD, a ref, a ".git" file, commondir.
constexpr std::size_t SMALL_FILE_BYTES = 4096;

class BasisReader {
 public:
  // False when a file could not be looked at; nothing should be reused then.
  bool stamp(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return absent(errno);
    add(st);
    return true;
  }

  // Stamps the file and reads it; "" when it is absent.
  std::optional<std::string> read(const fs::path& p) {
    struct stat st {};
    auto fd = quarnel_base::open_agent_file_at(AT_FDCWD, p.c_str(), true, &st);
    if (!fd) return absent(fd.error()) ? std::optional<std::string>("") : std::nullopt;
    auto text = quarnel_base::read_to_end(fd->get(), SMALL_FILE_BYTES);
    if (!text) return std::nullopt;
    add(st);
    return std::move(text).value();
  }

  bool settled_by(WallClock::time_point now) const {
    const auto changed = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::seconds(newest_.first) + std::chrono::nanoseconds(newest_.second)));
    return changed + SETTLED_AFTER < now;
  }

  Basis basis;

 private:
  bool absent(int error) {
    if (error != ENOENT && error != ENOTDIR) return false;
    basis.stamps.push_back(Stamp{});
    return true;
  }
  void add(const struct stat& st) {
    const util::FileKey key = util::file_key_of(st);
    basis.stamps.push_back(Stamp{true, key});
    newest_ = std::max(newest_, std::pair{key.ctime_sec, key.ctime_nsec});
  }

  std::pair<std::int64_t, long> newest_{0, 0};
};

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What git itself requires of a git folder before it takes it, so one it would pass over for a
// folder further up is never taken here.
bool looks_like_git_dir(const fs::path& dir, const fs::path& common) {
  struct stat st {};
  return ::stat((dir / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_dir(common / "objects") &&
         is_dir(common / "refs");
}

// The first line of one of git's small files, trimmed.
std::string first_line(std::string_view text) {
  return std::string(quarnel_base::trim(text.substr(0, text.find('\n'))));
}

struct Found {
  Basis basis;
  bool settled;  // every file changed last long enough before `now`
};

// Which repository git finds from the project folder, and how each file it would read there
// stands. nullopt when that cannot be told for sure: the environment names the repository's
// folders, a folder on the way up could be a bare repository, or a file could not be looked at.
std::optional<Found> read_basis(const fs::path& project_dir, WallClock::time_point now) {
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"}) {
    if (std::getenv(name) != nullptr) return std::nullopt;
  }
  BasisReader r;
  for (char** e = environ; *e != nullptr; ++e) r.basis.env.append(*e).push_back('\0');

  std::error_code ec;
  fs::path dir = fs::absolute(project_dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  fs::path git_dir;
  for (;;) {
    const fs::path dot_git = dir / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) == 0) {
      git_dir = dot_git;
      if (!S_ISDIR(st.st_mode)) {
        // A worktree's: it names the worktree's own git folder.
        const auto text = r.read(dot_git);
        if (!text || text->rfind("gitdir:", 0) != 0) return std::nullopt;
        git_dir = fs::path(first_line(std::string_view(*text).substr(7)));
        if (git_dir.empty()) return std::nullopt;
        if (git_dir.is_relative()) git_dir = dir / git_dir;
      }
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (looks_like_git_dir(dir, dir)) return std::nullopt;
    if (!dir.has_relative_path()) return std::nullopt;  // the root: no repository
    dir = dir.parent_path();
  }

  const auto common_text = r.read(git_dir / "commondir");
  if (!common_text) return std::nullopt;
  fs::path common = git_dir;
  if (const std::string named = first_line(*common_text); !named.empty())
    common = fs::path(named).is_relative() ? git_dir / named : fs::path(named);
  if (!looks_like_git_dir(git_dir, common) || !r.stamp(git_dir) || !r.stamp(common)) return std::nullopt;
  // Refs kept in the newer table format are not looked at here.
  if (struct stat st{}; ::stat((common / "reftable").c_str(), &st) == 0 || errno != ENOENT)
    return std::nullopt;

  const auto head = r.read(git_dir / "HEAD");
  if (!head || head->empty()) return std::nullopt;
  r.basis.head = *head;
  for (const fs::path& p :
       {git_dir / "index", git_dir / "config.worktree", common / "config", common / "packed-refs",
        common / "shallow", common / "info" / "grafts", common / "refs" / "replace"}) {
    if (!r.stamp(p)) return std::nullopt;
  }
  if (head->rfind("ref:", 0) == 0) {
    const std::string ref = first_line(std::string_view(*head).substr(4));
    const fs::path name(ref);
    if (ref.rfind("refs/", 0) != 0 || ref.find('\0') != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](const fs::path& c) { return c == ".." || c == "."; }))
      return std::nullopt;
    // A branch is a loose file in either folder or a line of packed-refs; a loose one that
    // names another ref would make that one's file count too.
    for (const fs::path& in : {git_dir, common}) {
      const auto text = r.read(in / name);
      if (!text || text->rfind("ref:", 0) == 0) return std::nullopt;
    }
  }
  return Found{std::move(r.basis), r.settled_by(now)};
}

// The answers kept, by project folder. A desk watches one project; the cap only keeps callers
// that pass many from holding them all.
constexpr std::size_t KEPT_PROJECTS = 16;

struct Kept {
  Basis basis;
  WallClock::time_point read_at;
  Json answer;
};

std::mutex kept_mu;
std::unordered_map<std::string, Kept> kept;

}  // namespace

std::string run(const std::filesystem::path& project_dir, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit) {
  return run_checked(project_dir, args, time_limit).value_or("");
}

Json info(const std::filesystem::path& project_dir) { return info_at(project_dir, WallClock::now()); }

Json info_at(const std::filesystem::path& project_dir, std::chrono::system_clock::time_point now) {
  const std::string key = project_dir.string();
  std::optional<Found> found = read_basis(project_dir, now);
  if (found) {
    std::lock_guard lock(kept_mu);
    const auto it = kept.find(key);
    if (it != kept.end() && it->second.basis == found->basis && now >= it->second.read_at &&
        now - it->second.read_at < REUSE_WITHIN)
      return it->second.answer;
  }
  Reading r = read_within(project_dir, TIME_LIMIT);
  std::lock_guard lock(kept_mu);
  if (found && found->settled && r.complete) {
    if (kept.size() >= KEPT_PROJECTS && !kept.contains(key)) kept.clear();
    kept.insert_or_assign(key, Kept{std::move(found->basis), now, r.answer});
  } else {
    kept.erase(key);
  }
  return std::move(r.answer);
}

Json info_within(const std::filesystem::path& project_dir, std::chrono::milliseconds time_limit) {
  return read_within(project_dir, time_limit).answer;
}

}  // namespace quarnel_core::sources::git

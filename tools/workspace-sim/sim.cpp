/*
 * Writes a simulated agent-team workspace whose content follows from a seed and a clock reading.
 * Workspace::generate fixes now_ and a start time, then runs prepare_dirs, write_project,
 * write_git_history, write_tasks, write_events, write_agents and write_lifecycle in that order,
 * stopping at the first failure. write_tasks keeps each record in tasks_, which events, the status
 * line and live steps read. write_agents fills session_ids_, which step uses to append activity.
 * Every random choice draws from the single rng_ in a fixed order, so the same seed and --now
 * repeat the same content, while step follows the real clock.
 */
#include "workspace-sim/sim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/process.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/atomic_file.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/io.hpp"
#include "quarnel-base/path.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-core/roster.hpp"

extern char** environ;

namespace workspace_sim {

namespace fs = std::filesystem;
using quarnel_base::Err;
using quarnel_base::Json;
using quarnel_base::Result;
using quarnel_core::roster::ROSTER;

namespace {

// claim_dir looks for this file name before it agrees to empty a folder that already holds files,
// and writes it into every folder it claims.
constexpr std::string_view MARKER = ".workspace-sim";

// How each role is set up: its backend and model in the policy, whether it holds a task, how
// long ago it last showed activity, and whether its process is up. The spread is chosen so a
// demo shows every agent state and liveness at once.
struct Profile {
  std::string_view backend;  // empty: the policy names only a model
  std::string_view model;
  bool holds_task;
  // Seconds between now and the agent's last transcript line. The same value sets the updatedAt of
  // a held task, the end of the transcript and the log_activity_sec field.
  std::int64_t activity_age;
  // Decides the agent's digit in pid_status, whether it counts toward agents_alive and cl, and
  // whether a pid file is written for it.
  bool alive;
};
// Entry i describes ROSTER[i] and is always read by the same index. Seven entries hold tasks, so
// task records T-00001 to T-00007 are the held ones.
constexpr std::array<Profile, 17> PROFILES{{
    {"claude", "claude-opus-4-1", false, 420, true},       // A1_CEO
    {"claude", "claude-sonnet-4-5", false, 95, true},      // A2_COO
    {"claude", "claude-sonnet-4-5", false, 2400, true},    // A3_CAO
    {"claude", "claude-sonnet-4-5", false, 610, true},     // A4_CQO
    {"claude", "claude-opus-4-1", true, 45, true},         // A6_CTO
    {"", "glm-4.6", false, 5400, true},                    // A5_CHR
    {"claude", "claude-sonnet-4-5", false, 30, true},      // B1_PM_1
    {"claude", "claude-opus-4-1", true, 120, true},        // B2_Architect_1
    {"kimi-cli", "kimi-k2-turbo", false, 800, true},       // B2_Architect_2
    {"codex", "gpt-5-codex", true, 12, true},              // C1_Engineer_1
    {"codex", "gpt-5-codex", true, 70, true},              // C1_Engineer_2
    {"kimi", "kimi-k2-turbo", true, 1500, true},           // C1_Engineer_3
    {"claude", "claude-sonnet-4-5", true, 200, true},      // C2_Code_Reviewer_1
    {"deepseek-api", "deepseek-chat", false, 3300, true},  // C2_Code_Reviewer_2
    {"minimax-api", "MiniMax-M2", true, 260, true},        // D1_Validator_1
    {"glm-api", "glm-4.6", false, 9000, false},            // D2_Fact_Extractor_1
    {"codex", "gpt-5-codex", false, 40000, false},         // D3_Fact_Director_1
}};

// Picks the roles that get a codex log, both when the workspace is generated and when step adds
// activity.
bool is_codex(std::size_t role) { return PROFILES[role].backend == "codex"; }

// A linear search through ROSTER. Assignees outside the roster, such as the names in
// OTHER_ASSIGNEES, give nullopt, so step adds no transcript activity for them.
std::optional<std::size_t> role_index(std::string_view id) {
  for (std::size_t i = 0; i < ROSTER.size(); ++i)
    if (ROSTER[i].id == id) return i;
  return std::nullopt;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Every whole file goes through a temporary file and a rename, so a reader never sees half of
// it: the way the agents write their records.
Result<bool> commit(quarnel_base::AtomicFile& file) {
  // Turns the AtomicFile error into the string Err that the rest of this file returns.
  if (auto done = file.commit(); !done) return Err{done.error().message()};
  return true;
}

// Writes pieces from next() until the file holds at least size bytes, without holding the
// file in memory; the returned function adds a last piece and commits.
template <class Next>
auto write_sized(const fs::path& path, std::int64_t size, Next next) {
  // The closure returned below copies this pointer, so the file object stays alive after
  // write_sized returns until that closure is destroyed.
  auto file = std::make_shared<quarnel_base::AtomicFile>(path);
  std::string buf;
  std::int64_t written = 0;
  // The loop stops only once at least size bytes have gone out, so the file may run past size by
  // up to one piece. With size 65536 and pieces of about 900 bytes, about 73 pieces are written.
  // With size 0 only the last piece is written.
  while (written < size) {
    std::string piece = next();
    written += static_cast<std::int64_t>(piece.size());
    buf += piece;
    // Flushes each time the buffer reaches 1 MiB, so memory stays bounded even for
    // --transcript-bytes up to 2^32.
    if (buf.size() >= (1u << 20)) {
      file->write(buf);
      buf.clear();
    }
  }
  file->write(buf);
  return [file](std::string_view last) {
    file->write(last);
    return commit(*file);
  };
}

Result<bool> write_atomic(const fs::path& path, std::string_view data) {
  quarnel_base::AtomicFile f(path);
  f.write(data);
  return commit(f);
}

// Live readers tail these files: a line must arrive whole, in one write.
Result<bool> append_line(const fs::path& path, std::string_view data) {
  // O_APPEND puts each write at the current end of the file even while other processes append to
  // it. A missing file is created with mode 0644.
  quarnel_base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return Err{"cannot open " + path.string() + ": " + errno_text(errno)};
  // retry_eintr repeats the write when a signal interrupts it. This matters because the live loop
  // installs its handlers without automatic restart.
  const ssize_t n = quarnel_base::retry_eintr([&] { return ::write(fd.get(), data.data(), data.size()); });
  // errno is saved before the descriptor is closed, because closing can overwrite it.
  int e = errno;
  fd.reset();
  // A short write counts as a failure, since a tailing reader would see a broken line.
  if (n != static_cast<ssize_t>(data.size()))
    return Err{"cannot append to " + path.string() + ": " + (n < 0 ? errno_text(e) : "short write")};
  return true;
}

Result<bool> set_mtime(const fs::path& path, std::int64_t t) {
  timespec ts[2];
  // Sets the access time and the modification time both to t, with no fraction of a second, so
  // readers that go by file times see the simulated moment rather than the real one.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
    return Err{"cannot set the time of " + path.string() + ": " + errno_text(errno)};
  return true;
}

// An existing directory is not an error. Only a failure to create some part of the path is.
Result<bool> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Err{"cannot create " + p.string() + ": " + ec.message()};
  return true;
}

// A folder we may fill: missing, empty, or marked as made by an earlier run, whose contents
// are then replaced. Anything else might be a real workspace, so it is refused.
Result<bool> claim_dir(const fs::path& dir) {
  std::error_code ec;
  // A missing folder goes straight to creation below.
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) return Err{"refusing to use " + dir.string() + ": not a folder"};
    bool empty = fs::is_empty(dir, ec);
    if (ec) return Err{"cannot read " + dir.string() + ": " + ec.message()};
    if (!empty) {
      if (!fs::exists(dir / MARKER, ec))
        return Err{"refusing to write into " + dir.string() +
                   ": it is not empty and was not made by workspace-sim"};
      // Removes every entry, the marker included. The marker is written again once the folder is
      // empty.
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        fs::remove_all(entry.path(), ec);
        if (ec) return Err{"cannot clear " + entry.path().string() + ": " + ec.message()};
      }
      // Catches an error reported by the directory iterator itself rather than by remove_all.
      if (ec) return Err{"cannot clear " + dir.string() + ": " + ec.message()};
    }
  }
  if (auto r = make_dirs(dir); !r) return r;
  // Writing the marker last means that only folders this tool has claimed can be emptied by a
  // later run.
  return write_atomic(dir / MARKER, "made by workspace-sim; its contents are replaced on the next run\n");
}

// Runs git quietly in dir with a fixed identity and no user or system configuration, so the
// history (hashes included) depends only on the seed and the clock.
Result<bool> run_git(const fs::path& dir, std::vector<std::string> args,
                     const quarnel_platform::process::EnvChanges& extra_env) {
  // -C runs git inside dir. The two -c settings turn off commit signing and the file-system
  // monitor for these calls only, whatever the user's configuration says.
  std::vector<std::string> argv{
      "git", "-C", dir.string(), "-c", "commit.gpgsign=false", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  quarnel_platform::process::Spec spec;
  spec.argv = std::move(argv);
  // Each variable inherited from the environment whose name starts with GIT_ is added here with no
  // value, ahead of the fixed identity, so a caller's GIT_DIR or GIT_AUTHOR_DATE cannot reach git.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "GIT_", 4) != 0) continue;
    const std::string_view kv = *e;
    spec.env.emplace_back(std::string(kv.substr(0, kv.find('='))), std::nullopt);
  }
  spec.env.insert(spec.env.end(), {{"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                   {"GIT_AUTHOR_NAME", "Quarnel Agent"},
                                   {"GIT_AUTHOR_EMAIL", "agents@quarnel.invalid"},
                                   {"GIT_COMMITTER_NAME", "Quarnel Agent"},
                                   {"GIT_COMMITTER_EMAIL", "agents@quarnel.invalid"},
                                   {"GIT_TERMINAL_PROMPT", "0"}});
  // The caller's extra variables come last, for example the commit dates that write_git_history
  // passes.
  spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
  auto ran = quarnel_platform::process::run(spec);
  if (!ran) return Err{"cannot run git: " + ran.error()};
  // git speaks only when something is wrong: its words go where they would have gone.
  std::fputs(ran->err.c_str(), stderr);
  if (ran->exit_code != 0) {
    std::string joined;
    // The message lists the arguments that failed, for example "git add -A failed".
    for (const auto& a : args) joined += " " + a;
    return Err{"git" + joined + " failed"};
  }
  return true;
}

// Fills digits from right to left using the lowest 4*digits bits and drops any higher bits:
// hex(255, 4) gives "00ff" and hex(0x1234, 2) gives "34".
std::string hex(std::uint64_t v, int digits) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = DIGITS[v & 15];
  return s;
}

// Builds an 8-4-4-4-12 hex id from two draws: the first draw supplies the first 16 hex digits and
// the second supplies the last 16.
std::string session_id(Rng& rng) {
  std::uint64_t a = rng.next(), b = rng.next();
  return hex(a >> 32, 8) + "-" + hex((a >> 16) & 0xffff, 4) + "-" + hex(a & 0xffff, 4) + "-" +
         hex(b >> 48, 4) + "-" + hex(b & 0xffffffffffffULL, 12);
}

// pad5(42) gives "00042". Numbers with five or more digits, such as 123456, are returned
// unchanged.
std::string pad5(std::int64_t n) {
  std::string s = std::to_string(n);
  return s.size() >= 5 ? s : std::string(5 - s.size(), '0') + s;
}

// Uses one draw for a uniform index from 0 to N-1. N must not be zero.
template <class T, std::size_t N>
const T& pick(Rng& rng, const std::array<T, N>& a) {
  return a[static_cast<std::size_t>(rng.range(0, static_cast<std::int64_t>(N) - 1))];
}

constexpr std::array<std::string_view, 16> VERBS{
    "Implement", "Fix",     "Refactor", "Document", "Review",     "Benchmark", "Harden", "Migrate",
    "Validate",  "Extract", "Split",    "Cache",    "Instrument", "Retire",    "Port",   "Triage"};
constexpr std::array<std::string_view, 16> OBJECTS{"the retry budget of the ingest worker",
                                                   "back-pressure in the queue consumer",
                                                   "the schema migration for task leases",
                                                   "flaky fixture in the parser suite",
                                                   "token accounting per provider",
                                                   "the gate config loader — second pass",
                                                   "the fact store's deduplication step",
                                                   "error paths of the bus writer",
                                                   "lease renewal under clock skew",
                                                   "the review checklist for dual verdicts",
                                                   "release notes for 0.9 — Übersicht",
                                                   "the watchdog's respawn backoff",
                                                   "cold-start latency of the CLI",
                                                   "the main-line tier report",
                                                   "cost anomaly detection in session results",
                                                   "the office extractor's table reader"};
constexpr std::array<std::string_view, 6> BLOCK_REASONS{
    "waiting for the schema review",
    "fixture data missing from the shared bucket",
    "gate failed twice: lint and the slow integration suite; needs a decision from the CTO on whether "
    "the slow suite stays mandatory on this main line",
    "depends on T-00003",
    "plan gate rejected: scope too wide",
    "reviewer unavailable"};
constexpr std::array<std::string_view, 5> OTHER_ASSIGNEES{"Engineer-2", "Code-Reviewer-1", "D1_PM",
                                                          "Legacy_Bot", "VELMAR:C1_Engineer_1"};

std::string title_for(Rng& rng) {
  std::string t = std::string(pick(rng, VERBS)) + " " + std::string(pick(rng, OBJECTS));
  // About 8% of titles get a long tail, so readers of the task records also meet long titles.
  if (rng.chance(0.08)) t += " and make sure the follow-up tasks are filed against the right main line";
  return t;
}

}  // namespace

// ---- Rng, time ----

std::uint64_t Rng::next() {
  // Advances the state by a fixed odd step, then mixes it with two xor-shift and multiply rounds.
  // The output depends only on the state, so the seed fixes the whole sequence.
  std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::int64_t Rng::range(std::int64_t lo, std::int64_t hi) {
  // An empty or reversed range returns lo without drawing, which leaves the draw order of later
  // calls unchanged.
  if (hi <= lo) return lo;
  // Both ends are included: range(1, 4) yields 1, 2, 3 or 4.
  auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(next() % span);
}

// Keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1) that never reaches 1.
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::string rfc3339(std::int64_t t, int millis) {
  // Rounds toward minus infinity so that times before the epoch work: t = -1 gives days = -1 and
  // secs = 86399, which prints as 1969-12-31T23:59:59Z.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  // Civil date from days since the epoch (Howard Hinnant's algorithm).
  std::int64_t z = days + 719468;
  // Worked through for t = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, d
  // = 1, m = 1, and y becomes 1970 below.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the following civil year.
  if (m <= 2) ++y;
  char buf[160];
  // A negative millis leaves the fraction out. Otherwise millis % 1000 keeps it to three digits.
  if (millis >= 0) {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60), millis % 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  }
  return buf;
}

// ---- Command line ----

std::string usage() {
  return R"(usage: workspace-sim --project DIR [options]

Writes a simulated agent-team workspace: a project directory (a git repository with a
history, .quarnel/STATE.md and .quarnel/backend-policy.json), its workspace state directory
(the status-line cache, lifecycle status and heartbeat, bus/events.jsonl, bus/tasks/<id>.json,
codex logs, session-id signals) and the agents' session transcripts under a home folder.
The same seed (and --now) gives the same files.

Folders are created when missing. A folder that already holds files is used only when an
earlier run of workspace-sim made it; its contents are then replaced.

options:
  --project DIR           the project directory (required)
  --state DIR             the workspace state directory; default
                          <home>/.quarnel-state/<workspace id of the project>
  --home DIR              the home folder of the transcripts (.claude/projects/...); default $HOME
  --tasks N               number of task records (default 240)
  --events N              number of lines in bus/events.jsonl, over the last two hours (default 3000)
  --transcript-bytes N    approximate size of each agent's transcript in bytes; each codex log
                          gets a quarter of it (default 65536)
  --seed S                seed of the generated content (default 1)
  --now UNIX_SECONDS      generate as if the clock read this time (default: the clock)
  --live RATE             after writing, keep changing the workspace RATE times a second
                          (0 < RATE <= 10000; the live changes follow the clock) until
                          SIGINT or SIGTERM: append bus events, move task records on (written
                          through a temporary file and a rename), add transcript and codex-log
                          activity, touch the heartbeat and the lifecycle files once a second
  --fixed                 the live changes create no task record: a finished task is reopened
                          instead, so the workspace keeps its size however long it runs
  -h, --help              show this text

Options take their value as the next argument or after "=" (--tasks=500).
On success one JSON line with the folders written is printed on standard output.
)";
}

namespace {

// The whole string must be a decimal number within [lo, hi]. from_chars turns down a leading plus
// sign or space, so "+5", " 5", "5x" and "" all give nullopt.
std::optional<std::int64_t> parse_int(std::string_view s, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

Result<Options> parse_args(const std::vector<std::string>& args) {
  Options o;
  bool have_project = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Help returns at once and ignores any arguments after it, including invalid ones.
    if (name == "-h" || name == "--help") {
      o.help = true;
      return o;
    }
    // --fixed takes no value. "--fixed=1" fails this test, is split below into the name --fixed,
    // is not found in KNOWN, and is reported as an unknown argument.
    if (name == "--fixed") {
      o.fixed = true;
      continue;
    }
    // Only arguments that begin with "--" are split, at the first '='. "--tasks=500" becomes the
    // name --tasks with the value 500, while "-x=1" is left whole and rejected as unknown.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    static constexpr std::array<std::string_view, 9> KNOWN{"--project", "--state",  "--home",
                                                           "--tasks",   "--events", "--transcript-bytes",
                                                           "--seed",    "--now",    "--live"};
    bool known = false;
    for (auto k : KNOWN) known = known || name == k;
    if (!known) return Err{"unknown argument: " + args[i]};
    if (!value) {
      if (i + 1 >= args.size()) return Err{name + " needs a value"};
      // In the separate form the next argument is taken as the value even if it looks like an
      // option: "--project --tasks" sets the project to "--tasks".
      value = args[++i];
    }
    const std::string& v = *value;
    auto bad = [&] { return Err{"invalid value for " + name + ": " + v}; };
    if (name == "--project" || name == "--state" || name == "--home") {
      if (v.empty()) return bad();
      (name == "--project" ? o.project : name == "--state" ? o.state : o.home) = v;
      // Only --project meets the requirement. A repeated option simply overwrites the earlier
      // value.
      have_project = have_project || name == "--project";
    } else if (name == "--tasks") {
      auto n = parse_int(v, 0, 10'000'000);
      if (!n) return bad();
      o.tasks = *n;
    } else if (name == "--events") {
      auto n = parse_int(v, 0, 100'000'000);
      if (!n) return bad();
      o.events = *n;
    } else if (name == "--transcript-bytes") {
      auto n = parse_int(v, 0, std::int64_t{1} << 32);
      if (!n) return bad();
      o.transcript_bytes = *n;
    } else if (name == "--seed") {
      // The seed accepts the full unsigned 64-bit range. A minus sign or any trailing text is
      // rejected.
      std::uint64_t s = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
      if (ec != std::errc{} || p != v.data() + v.size()) return bad();
      o.seed = s;
    } else if (name == "--now") {
      auto n = parse_int(v, 0, 253'402'300'799);  // up to year 9999
      if (!n) return bad();
      o.now = *n;
    } else {  // --live
      char* end = nullptr;
      double r = std::strtod(v.c_str(), &end);
      // strtod accepts forms such as "2.5" or "1e3". The end-pointer test rejects trailing text,
      // and NaN, infinities, zero, negative rates and rates above 10000 are all refused.
      if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(r) || r <= 0 || r > 10000) return bad();
      o.live_rate = r;
    }
  }
  if (!have_project) return Err{std::string("--project DIR is required")};
  return o;
}

// ---- Workspace ----

Workspace::Workspace(Options opts) : opts_(std::move(opts)), rng_(opts_.seed) {}

// The result depends on opts_.project, so it changes once prepare_dirs has made the project path
// canonical.
fs::path Workspace::transcript_dir() const {
  return opts_.home / ".claude" / "projects" / quarnel_core::roster::project_slug(opts_.project);
}

Result<bool> Workspace::prepare_dirs() {
  // The home folder comes from the environment only when --home was not given.
  if (opts_.home.empty()) {
    auto h = quarnel_base::home_dir();
    if (!h) return Err{std::string("HOME is not set; pass --home DIR")};
    opts_.home = *h;
  }
  std::error_code ec;
  opts_.project = fs::absolute(opts_.project, ec);
  opts_.home = fs::absolute(opts_.home, ec);
  if (auto r = make_dirs(opts_.home); !r) return r;
  // canonical needs the path to exist, which is why the home folder is created first.
  opts_.home = fs::canonical(opts_.home, ec);
  if (opts_.state.empty()) {
    // The same id the agents' programs derive from the project's worktree.
    fs::path wc = fs::weakly_canonical(opts_.project, ec);
    std::string id = wc.string();
    for (char& c : id)
      if (c == '/') c = '-';
    if (!id.empty() && id[0] == '-') id.erase(0, 1);
    opts_.state = opts_.home / ".quarnel-state" / id;
  }
  opts_.state = fs::absolute(opts_.state, ec);
  fs::path p = fs::weakly_canonical(opts_.project, ec), s = fs::weakly_canonical(opts_.state, ec);
  // Both paths are compared in weakly canonical form, so symbolic links and ".." cannot hide a
  // nesting. Without this check, claiming one folder could empty the other.
  if (quarnel_base::is_inside(p, s) || quarnel_base::is_inside(s, p))
    return Err{std::string("--project and --state must not lie inside each other")};
  if (auto r = claim_dir(opts_.project); !r) return r;
  if (auto r = claim_dir(opts_.state); !r) return r;
  // These paths are made canonical only now, because claim_dir has just made sure they exist.
  opts_.project = fs::canonical(opts_.project, ec);
  opts_.state = fs::canonical(opts_.state, ec);
  // The transcript folder is claimed last because its name is derived from the canonical project
  // path.
  if (auto r = claim_dir(transcript_dir()); !r) return r;
  for (const char* sub : {"bus/tasks", "lifecycle/pids", "logs", "signals"})
    if (auto r = make_dirs(opts_.state / sub); !r) return r;
  return make_dirs(opts_.project / ".quarnel");
}

Result<bool> Workspace::generate() {
  // --now fixes the clock for everything that is generated.
  now_ = opts_.now ? *opts_.now : quarnel_base::now_unix_secs();
  // The manager appears to have started 3725 to 23725 seconds ago. If the draw gives 0, elapsed
  // time is 3725 and tick_count_ is 745 ticks of five seconds.
  started_at_ = now_ - 3725 - rng_.range(0, 20000);
  tick_count_ = (now_ - started_at_) / 5;
  // The order matters: tasks must exist before events and the status line, which read tasks_, and
  // agents must be written before any live step looks up their session ids.
  for (auto step : {&Workspace::prepare_dirs, &Workspace::write_project, &Workspace::write_git_history,
                    &Workspace::write_tasks, &Workspace::write_events, &Workspace::write_agents}) {
    // The first failure ends the run, and files already written are left in place.
    if (auto r = (this->*step)(); !r) return r;
  }
  return write_lifecycle(now_);
}

Result<bool> Workspace::write_project() {
  const fs::path q = opts_.project / ".quarnel";
  std::string state_md = R"(# Project state

- Current phase: **Sprint 3 — ingest hardening**. Retry budgets and back-pressure land this week.
- Phase judgment: On track; two reviews outstanding and one task blocked on a flaky fixture.
- Main line: `ML-003`

## Status update 2026-12-15 (UTC)
Superseded notes kept for the record.

## 3.2 Ingest hardening — week 2
The ingest worker now keeps a retry budget per source and sheds load when its queue grows.
- [x] retry budget
- [ ] back-pressure in the consumer
**Goal: every source recovers from a provider outage without operator action**

## Backlog
| id | title |
|---|---|
| T-00012 | cost anomaly detection |
)";
  if (auto r = write_atomic(q / "STATE.md", state_md); !r) return r;

  Json agents = Json::object();
  for (std::size_t i = 0; i < ROSTER.size(); ++i) {
    const Profile& pr = PROFILES[i];
    Json a = Json::object();
    // An empty backend gives a policy entry that holds only a model.
    if (pr.backend.empty()) {
      a["model"] = pr.model;
    } else {
      a["backend"] = pr.backend;
      Json models = Json::object();
      models[std::string(pr.backend)] = pr.model;
      // Agents not on the policy's default backend also get a model for the default backend. Each
      // agent gets a fallback to each of the two fixed backends it does not already use, so a
      // codex agent gets two fallbacks and a glm-api agent gets one.
      if (pr.backend != "claude") models["claude"] = "claude-sonnet-4-5";
      a["models"] = models;
      Json fb = Json::array();
      if (pr.backend != "claude") fb.push_back({{"backend", "claude"}, {"model", "claude-sonnet-4-5"}});
      if (pr.backend != "glm-api") fb.push_back({{"backend", "glm-api"}, {"model", "glm-4.6"}});
      a["fallbacks"] = fb;
    }
    // Keyed by the roster id. This relies on PROFILES[i] describing ROSTER[i].
    agents[std::string(ROSTER[i].id)] = a;
  }
  Json policy = {{"version", 2},
                 {"default_backend", "claude"},
                 {"default_models",
                  {{"claude", "claude-sonnet-4-5"},
                   {"codex", "gpt-5-codex"},
                   {"kimi", "kimi-k2-turbo"},
                   {"glm-api", "glm-4.6"},
                   {"deepseek-api", "deepseek-chat"},
                   {"minimax-api", "MiniMax-M2"}}},
                 {"agents", agents}};
  if (auto r = write_atomic(q / "backend-policy.json", policy.dump(2) + "\n"); !r) return r;
  if (auto r = make_dirs(opts_.project / "src"); !r) return r;
  return write_atomic(opts_.project / "README.md",
                      "# ingest service\n\nA simulated project worked on by an agent team.\n");
}

Result<bool> Workspace::write_git_history() {
  struct Commit {
    std::int64_t age;
    std::string_view file;
    std::string_view subject;
  };
  // Five of them fall inside the last eight hours.
  static constexpr std::array<Commit, 14> COMMITS{{
      {5 * 86400, "src/lib.rs", "B21: scaffold the ingest service"},
      {4 * 86400, "src/queue.rs", "C11: queue consumer with bounded buffer (T-00004)"},
      {4 * 86400 - 3 * 3600, "src/retry.rs", "C12: retry helper with jitter (T-00007)"},
      {3 * 86400, "docs/plan.md", "B11: plan for sprint 3"},
      {2 * 86400, "src/gate.rs", "C13: gate config loader (T-00009)"},
      {2 * 86400 - 5 * 3600, "src/queue.rs", "C21: review fixes for the queue consumer"},
      {86400, "src/facts.rs", "D21: fact store deduplication"},
      {20 * 3600, "src/retry.rs", "C12: retry budget per source (T-00011)"},
      {10 * 3600, "docs/plan.md", "B11: re-plan after the gate failures"},
      {7 * 3600, "src/queue.rs", "C11: back-pressure in the consumer (T-00002)"},
      {5 * 3600, "src/gate.rs", "C13: second pass on the gate loader"},
      {3 * 3600, "src/retry.rs", "C12: clamp the retry budget on clock skew"},
      {3600, "src/facts.rs", "D11: validation hooks for extracted facts"},
      {20 * 60, "docs/plan.md", "CTO: sprint 3 status — ingest hardening on track"},
  }};
  const fs::path& p = opts_.project;
  // Creates the repository on a branch named main, with nothing printed.
  if (auto r = run_git(p, {"init", "-q", "-b", "main"}, {}); !r) return r;
  for (std::size_t i = 0; i < COMMITS.size(); ++i) {
    const Commit& c = COMMITS[i];
    fs::path f = p / c.file;
    if (auto r = make_dirs(f.parent_path()); !r) return r;
    // A missing file reads as empty, so the first commit that touches a file creates it. Each
    // commit appends a line carrying a random tag, so every commit changes content even when files
    // repeat.
    auto old = quarnel_base::read_text_file(f).value_or("");
    std::string line = "// " + std::string(c.subject) + " #" + hex(rng_.next(), 8) + "\n";
    if (auto r = write_atomic(f, old + line); !r) return r;
    // Dates use git's "@<unix seconds> +0000" form, now_ minus the commit's age, so the history
    // moves along with --now.
    std::string date = "@" + std::to_string(now_ - c.age) + " +0000";
    // add -A stages new files as well as changes.
    if (auto r = run_git(p, {"add", "-A"}, {}); !r) return r;
    if (auto r = run_git(p, {"commit", "-q", "--no-verify", "-m", std::string(c.subject)},
                         {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
        !r)
      return r;
  }
  return true;
}

Json Workspace::make_task(std::int64_t n) {
  Json t = Json::object();
  t["id"] = "T-" + pad5(n);
  t["title"] = title_for(rng_);
  auto role_id = [&](std::size_t i) { return std::string(ROSTER[i].id); };
  std::string status;
  std::string assignee;
  // The first tasks are the ones the working agents hold; the rest follow a realistic mix.
  std::size_t holders = 0;
  std::optional<std::size_t> holder;
  // The n-th task (counting from 1) goes to the n-th profile that holds a task. With seven such
  // profiles, n = 1 gives PROFILES[4], n = 2 gives PROFILES[7], and from n = 8 on there is no
  // holder.
  for (std::size_t i = 0; i < PROFILES.size(); ++i) {
    if (!PROFILES[i].holds_task) continue;
    if (static_cast<std::int64_t>(holders) == n - 1) holder = i;
    ++holders;
  }
  static constexpr std::array<std::string_view, 3> CURRENT{"in_progress", "claimed", "active"};
  if (holder) {
    // n % 3 cycles the current status: n = 1 is claimed, n = 2 is active and n = 3 is in_progress.
    status = CURRENT[static_cast<std::size_t>(n) % 3];
    assignee = role_id(*holder);
  } else {
    double u = rng_.unit();
    static constexpr std::array<std::string_view, 5> OPEN{"queued", "open", "pending", "assigned",
                                                          "dispatched"};
    static constexpr std::array<std::string_view, 3> BLOCKED{"blocked", "plan_blocked", "needs_revision"};
    // The bands give about 58% finished, 18% open, 6% in_review, 4% blocked, 5% pending_impl and
    // 9% cancelled or superseded.
    if (u < 0.58) {
      status = rng_.chance(0.9) ? "done" : (rng_.chance(0.5) ? "closed" : "completed");
    } else if (u < 0.76) {
      status = pick(rng_, OPEN);
    } else if (u < 0.82) {
      status = "in_review";
    } else if (u < 0.86) {
      status = pick(rng_, BLOCKED);
    } else if (u < 0.91) {
      status = "pending_impl";
    } else {
      status = rng_.chance(0.5) ? "cancelled" : "superseded";
    }
    double a = rng_.unit();
    if (a < 0.88) {
      // Review work goes to the reviewers; everything else to anyone on the roster.
      std::size_t r;
      // For in_review the draw repeats until it lands on index 12 or 13. Every other status uses a
      // single draw from 0 to 16.
      do {
        r = static_cast<std::size_t>(rng_.range(0, 16));
      } while (status == "in_review" && !(r == 12 || r == 13));
      assignee = role_id(r);
    } else if (a < 0.95) {
      assignee = std::string(pick(rng_, OTHER_ASSIGNEES));
    }
  }
  t["status"] = status;
  if (!assignee.empty()) t["to"] = assignee;
  t["from"] = rng_.chance(0.7) ? "B1_PM_1" : "A1_CEO";
  // Keeps the last three digits of pad5, so the values run from ML-001 to ML-004.
  t["main_line_id"] = "ML-" + pad5(rng_.range(1, 4)).substr(2);
  t["priority"] = rng_.range(1, 4);

  std::int64_t created, updated, claimed = 0;
  if (holder) {
    // A held task was last updated exactly at its agent's last activity. It was claimed 300 to
    // 3000 seconds before that and created 600 to 7200 seconds before the claim.
    claimed = now_ - PROFILES[*holder].activity_age - rng_.range(300, 3000);
    created = claimed - rng_.range(600, 7200);
    updated = now_ - PROFILES[*holder].activity_age;
  } else if (status == "done" || status == "closed" || status == "completed") {
    // Skewed toward the recent past, so the 30-minute and 8-hour windows both see work.
    double u = rng_.unit();
    // Squaring u pulls times toward now: u = 0.5 gives 0.75 days ago (64800 s), and u = 0.1 gives
    // 2592 s ago.
    updated = now_ - static_cast<std::int64_t>(u * u * 3 * 86400);
    claimed = updated - rng_.range(240, 5400);
    created = claimed - rng_.range(60, 86400);
  } else {
    updated = now_ - rng_.range(60, 2 * 86400);
    created = updated - rng_.range(60, 86400);
    // Only these two statuses get a claim time. It always lies after creation, because created is
    // at least 60 seconds before updated.
    if (status == "in_review" || status == "pending_impl")
      claimed = created + rng_.range(60, updated - created);
  }
  t["createdAt"] = rfc3339(created);
  // A claim time of zero means the task was never claimed, so the key is left out.
  if (claimed) t["claimedAt"] = rfc3339(claimed);
  // Some writers use snake_case keys; the readers accept both.
  t[rng_.chance(0.8) ? "updatedAt" : "updated_at"] = rfc3339(updated);
  if (status == "done" || status == "closed" || status == "completed") {
    t["closedAt"] = rfc3339(updated);
    // About one in twenty finished tasks ends with exit code 1.
    t["exit_code"] = rng_.chance(0.95) ? 0 : 1;
    t["num_turns"] = rng_.range(4, 80);
    t["review_dispatched"] = true;
  }
  if (status == "blocked" || status == "plan_blocked" || status == "needs_revision") {
    t["blockedAt"] = rfc3339(updated);
    t["blockedReason"] = pick(rng_, BLOCK_REASONS);
  }
  if (holder) {
    t["turns"] = rng_.range(1, 30);
    t["log_activity_sec"] = PROFILES[*holder].activity_age;
  }
  t["description"] =
      "Acceptance: the change is covered by tests, the gate passes on the main line and the "
      "reviewer's verdict is recorded on the bus. Context: " +
      std::string(pick(rng_, OBJECTS)) + "; see the sprint plan in docs/plan.md.";
  return t;
}

Result<bool> Workspace::write_tasks() {
  // tasks_ keeps every record in memory in id order, so events, the status line and live steps can
  // read and change them without reading the files again.
  tasks_.clear();
  tasks_.reserve(static_cast<std::size_t>(opts_.tasks));
  const fs::path dir = opts_.state / "bus" / "tasks";
  // Ids run from T-00001 to the requested count. With --tasks 0 no record is written.
  for (std::int64_t n = 1; n <= opts_.tasks; ++n) {
    Json t = make_task(n);
    std::string id = t["id"].get<std::string>();
    if (auto r = write_atomic(dir / (id + ".json"), t.dump(2) + "\n"); !r) return r;
    tasks_.push_back({id, std::move(t)});
  }
  return true;
}

Json Workspace::make_event(std::int64_t at, const std::string& kind, const Task* task) {
  Json e = Json::object();
  // Each event gets a random millisecond, so lines that share a second still differ.
  e["at"] = rfc3339(at, static_cast<int>(rng_.range(0, 999)));
  e["kind"] = kind;
  std::string agent;
  if (task) {
    e["task_id"] = task->id;
    // The event's agent is the task's assignee when "to" is a string. Otherwise the agent is a
    // random role.
    if (const auto* to = quarnel_base::get_str(task->record, "to")) agent = *to;
  }
  if (agent.empty()) agent = std::string(ROSTER[static_cast<std::size_t>(rng_.range(0, 16))].id);
  if (kind == "dual_review_verdict_1" || kind == "dual_review_verdict_2" || kind == "task_finalized_review") {
    // Verdict kinds always name a reviewer role, overriding the assignee: dual_review_verdict_2
    // goes to the second reviewer and the other two kinds go to the first.
    agent = kind == "dual_review_verdict_2" ? "C2_Code_Reviewer_2" : "C2_Code_Reviewer_1";
    e["by"] = agent;
    e["verdict"] = rng_.chance(0.8) ? "pass" : "revise";
    e["review_mode"] = "dual";
  }
  e["agent_role"] = agent;
  if (kind == "task_done" || kind == "session_result") {
    std::int64_t turns = rng_.range(3, 60);
    e["num_turns"] = turns;
    // Now and then a session reports no cost for real work, which the dashboard flags.
    e["cost_usd"] = rng_.chance(0.05) ? 0.0 : static_cast<double>(rng_.range(5, 4000)) / 1000.0;
  }
  if (kind == "gate_failed") e["gate"] = rng_.chance(0.5) ? "lint" : "integration";
  // For example "task_done T-00042", or "patrol_alert workspace" when the event has no task.
  e["summary"] = kind + " " + (task ? task->id : std::string("workspace"));
  return e;
}

Result<bool> Workspace::write_events() {
  struct Kind {
    std::string_view name;
    int weight;
    bool task;
  };
  static constexpr std::array<Kind, 17> KINDS{{
      {"task_created", 8, true},
      {"task_claimed", 10, true},
      {"task_started", 8, true},
      {"task_progress", 22, true},
      {"task_review_requested", 6, true},
      {"dual_review_verdict_1", 4, true},
      {"dual_review_verdict_2", 4, true},
      {"task_finalized_review", 3, true},
      {"task_done", 7, true},
      {"session_result", 9, true},
      {"lifecycle_tick", 10, false},
      {"gate_failed", 2, true},
      {"patrol_alert", 2, false},
      {"plan_gate_reject", 1, true},
      {"agent_spawn_blocked", 1, false},
      {"daemon_respawn_triggered", 1, false},
      {"stuck_resolved_auto", 1, true},
  }};
  int total_weight = 0;
  // The weights add up to 99, so each kind's share is its weight out of 99.
  for (const auto& k : KINDS) total_weight += k.weight;
  constexpr std::int64_t SPAN = 7200;
  quarnel_base::AtomicFile file(opts_.state / "bus" / "events.jsonl");
  std::string out;
  for (std::int64_t i = 0; i < opts_.events; ++i) {
    // Events are spread evenly over the last two hours and the last one falls exactly at now_.
    // With 3000 events, i = 0 gives now_ - 7198 (since 7200 / 3000 rounds down to 2) and i = 2999
    // gives now_.
    std::int64_t at = now_ - SPAN + (i + 1) * SPAN / std::max<std::int64_t>(opts_.events, 1);
    // Walks the kinds, subtracting each weight in turn. A draw of 20 passes task_created (leaving
    // 12) and task_claimed (leaving 2) and stops at task_started.
    auto w = rng_.range(0, total_weight - 1);
    const Kind* k = &KINDS[0];
    for (const auto& c : KINDS) {
      if (w < c.weight) {
        k = &c;
        break;
      }
      w -= c.weight;
    }
    // Kinds marked for a task draw one when tasks exist. Otherwise the event has no task and a
    // random agent.
    const Task* task =
        k->task && !tasks_.empty()
            ? &tasks_[static_cast<std::size_t>(rng_.range(0, static_cast<std::int64_t>(tasks_.size()) - 1))]
            : nullptr;
    out += make_event(at, std::string(k->name), task).dump();
    out += '\n';
    // Flushes every 1 MiB, so large --events counts do not keep the whole log in memory.
    if (out.size() >= (1u << 20)) {
      file.write(out);
      out.clear();
    }
  }
  file.write(out);
  return commit(file);
}

std::string Workspace::statusline(std::int64_t now) const {
  // Counts statuses by group. Statuses outside every group, such as in_review or cancelled, add
  // only to the total.
  std::int64_t done = 0, active = 0, open = 0, blocked = 0, plan_blocked = 0, revision = 0;
  for (const auto& t : tasks_) {
    const auto* s = quarnel_base::get_str(t.record, "status");
    std::string_view st = s ? std::string_view(*s) : std::string_view();
    if (st == "done" || st == "closed" || st == "completed") ++done;
    if (st == "active" || st == "claimed" || st == "in_progress") ++active;
    if (st == "queued" || st == "open" || st == "pending" || st == "assigned" || st == "dispatched") ++open;
    if (st == "blocked") ++blocked;
    if (st == "plan_blocked") ++plan_blocked;
    if (st == "needs_revision") ++revision;
  }
  auto total = static_cast<std::int64_t>(tasks_.size());
  std::string pid_status, model_map;
  std::int64_t claude_alive = 0;
  for (std::size_t i = 0; i < ROSTER.size(); ++i) {
    // One digit per role in roster order. With the current profiles that is fifteen 1s followed by
    // two 0s.
    pid_status += PROFILES[i].alive ? '1' : '0';
    if (PROFILES[i].alive && PROFILES[i].backend == "claude") ++claude_alive;
    if (!model_map.empty()) model_map += '|';
    // The lifecycle manager names most agents by short code and a few by role id.
    model_map +=
        std::string(i % 5 == 4 ? ROSTER[i].id : ROSTER[i].short_code) + ":" + std::string(PROFILES[i].model);
  }
  std::string s = "# status line cache, rewritten by the lifecycle manager on every tick\n";
  auto kv = [&](std::string_view k, const std::string& v) { s += std::string(k) + "=" + v + "\n"; };
  kv("ts", std::to_string(now));
  kv("manager_alive", "\"1\"");
  kv("uptime_sec", std::to_string(now - started_at_));
  kv("pid_status", pid_status);
  kv("model_map", "\"" + model_map + "\"");
  kv("done", std::to_string(done));
  kv("total", std::to_string(total));
  kv("active", std::to_string(active));
  // Integer division truncates: 139 done out of 240 gives 57. With no tasks the percentage is 0
  // instead of a division by zero.
  kv("pct", std::to_string(total ? done * 100 / total : 0));
  // Moves with each tick and stays between 1840 and 1936.
  kv("bcu", std::to_string(1840 + tick_count_ % 97));
  kv("bto", "60");
  kv("cl", std::to_string(claude_alive));
  kv("cx_u", "37");
  kv("qr_pending", std::to_string(open));
  kv("qr_clarify", "2");
  kv("gate_blocked", std::to_string(plan_blocked));
  kv("fix_active", std::to_string(revision));
  // Adds all three blocked groups together.
  kv("blocked_total", std::to_string(blocked + plan_blocked + revision));
  return s;
}

Result<bool> Workspace::write_lifecycle(std::int64_t now) {
  // step compares against this time so that the lifecycle files are rewritten at most once per
  // second.
  last_lifecycle_ = now;
  const fs::path lc = opts_.state / "lifecycle";
  std::int64_t alive = 0;
  // With the current profiles this counts 15 live agents.
  for (const auto& p : PROFILES) alive += p.alive ? 1 : 0;
  Json status = {{"last_tick", rfc3339(now)}, {"tick_count", tick_count_},
                 {"phase", "running"},        {"manager_pid", 4242},
                 {"agents_alive", alive},     {"started_at", rfc3339(started_at_)}};
  if (auto r = write_atomic(lc / "status.json", status.dump(2) + "\n"); !r) return r;
  Json hb = {{"last_tick_at", rfc3339(now)}, {"tick_count", tick_count_}, {"pid", 4242}};
  if (auto r = write_atomic(lc / "rust-lm.heartbeat", hb.dump() + "\n"); !r) return r;
  // The time is set after the rename, so the heartbeat's file time matches the simulated tick even
  // under --now.
  if (auto r = set_mtime(lc / "rust-lm.heartbeat", now); !r) return r;
  if (auto r = write_atomic(lc / ".statusline-cache", statusline(now)); !r) return r;
  for (std::size_t i = 0; i < ROSTER.size(); ++i) {
    fs::path pid = lc / "pids" / (std::string(ROSTER[i].id) + ".pid");
    std::error_code ec;
    // A pid file is written only when missing, so live ticks do not rewrite it. Its number is 5000
    // + 17*i, which gives 5034 for i = 2. Agents that are not alive get no pid file.
    if (PROFILES[i].alive && !fs::exists(pid, ec)) {
      if (auto r = write_atomic(pid, std::to_string(5000 + 17 * i) + "\n"); !r) return r;
    }
  }
  return true;
}

namespace {

// Returns two JSON lines sharing one session id: a user request 5 to 60 seconds before t, and an
// assistant reply at t with random token counts.
std::string transcript_pair(Rng& rng, const std::string& sid, std::string_view model, std::int64_t t) {
  static constexpr std::array<std::string_view, 6> ASKS{
      "Run the focused tests for the retry helper and report failures.",
      "Read the gate config and summarise which checks are mandatory.",
      "Apply the reviewer's comments and push a fixup commit.",
      "Check the task record for the acceptance criteria before you start.",
      "Profile the consumer under load and note the hot spots.",
      "Draft the verdict for the dual review of this change."};
  static constexpr std::array<std::string_view, 6> SAYS{
      "All 42 tests pass; the flaky fixture was seeded from the wall clock, now pinned.",
      "Three checks are mandatory on this main line: lint, unit and the integration suite.",
      "Applied both comments; the budget is now clamped when the clock steps backwards.",
      "The acceptance criteria ask for a gate pass and a recorded reviewer verdict.",
      "Most time goes to JSON parsing of the event log; a streaming reader would help.",
      "Verdict: pass. The change is small, covered by tests and matches the plan."};
  Json user = {{"type", "user"},
               {"timestamp", rfc3339(t - rng.range(5, 60), static_cast<int>(rng.range(0, 999)))},
               {"sessionId", sid},
               {"message", {{"role", "user"}, {"content", pick(rng, ASKS)}}}};
  Json asst = {{"type", "assistant"},
               {"timestamp", rfc3339(t, static_cast<int>(rng.range(0, 999)))},
               {"sessionId", sid},
               {"message",
                {{"role", "assistant"},
                 {"model", model},
                 {"content", Json::array({{{"type", "text"}, {"text", pick(rng, SAYS)}}})},
                 {"usage",
                  {{"input_tokens", rng.range(200, 6000)},
                   {"output_tokens", rng.range(40, 1500)},
                   {"cache_read_input_tokens", rng.range(0, 40000)}}}}}};
  return user.dump() + "\n" + asst.dump() + "\n";
}

std::string codex_block(Rng& rng, std::int64_t t, const std::string& task) {
  // Produces a figure such as "12,007" from draws of 12 and 7.
  std::string tokens = std::to_string(rng.range(1, 48)) + "," + pad5(rng.range(0, 999)).substr(2);
  return "[" + rfc3339(t) + "] codex exec --task " + task +
         "\nthinking: reading the task record and the failing test output\n"
         "exec: cargo test -p ingest retry:: (exit 0)\n"
         "tokens used\n" +
         tokens + "\n";
}

}  // namespace

Result<bool> Workspace::write_agents() {
  const fs::path signals = opts_.state / "signals";
  const fs::path logs = opts_.state / "logs";
  const fs::path tdir = transcript_dir();
  // Both vectors are sized to the roster and indexed by role. An empty session_ids_ tells step
  // that no agents have been written.
  session_ids_.assign(ROSTER.size(), "");
  activity_.assign(ROSTER.size(), 0);
  for (std::size_t i = 0; i < ROSTER.size(); ++i) {
    const std::string role(ROSTER[i].id);
    const Profile& pr = PROFILES[i];
    std::int64_t last = now_ - pr.activity_age;
    activity_[i] = pr.activity_age;
    std::string sid = session_id(rng_);
    session_ids_[i] = sid;
    // Some agents resumed a session (the continue id wins); one left a blank continue file.
    if (i % 4 == 1) {
      std::string older = session_id(rng_);
      if (auto r = write_atomic(signals / (role + ".session_id"), older + "\n"); !r) return r;
      if (auto r = write_atomic(signals / (role + ".continue_session_id"), "  " + sid + "\n"); !r) return r;
    } else {
      if (auto r = write_atomic(signals / (role + ".session_id"), sid + "\n"); !r) return r;
      if (i == 2) {
        if (auto r = write_atomic(signals / (role + ".continue_session_id"), " \n"); !r) return r;
      }
    }
    const std::string model(pr.model);
    // The history spreads over the last ten hours whatever the size (a pair is about 900 bytes,
    // a codex block about 250), so both token windows see some of it.
    std::int64_t t = last - 10 * 3600;
    const std::int64_t step =
        std::max<std::int64_t>(2, 10 * 3600 * 900 / std::max<std::int64_t>(opts_.transcript_bytes, 900));
    fs::path tp = tdir / (sid + ".jsonl");
    auto transcript = write_sized(tp, opts_.transcript_bytes, [&] {
      std::string pair = transcript_pair(rng_, sid, model, t);
      // The clamp keeps every generated line at or before the final activity time.
      t = std::min(last, t + rng_.range(step / 2, step + step / 2));
      return pair;
    });
    // The newest line is the agent's last activity.
    if (auto r = transcript(transcript_pair(rng_, sid, model, last)); !r) return r;
    if (auto r = set_mtime(tp, last); !r) return r;

    if (is_codex(i)) {
      std::int64_t ct = last - 8 * 3600;
      const std::int64_t codex_step =
          std::max<std::int64_t>(2, 8 * 3600 * 250 / std::max<std::int64_t>(opts_.transcript_bytes / 4, 250));
      // Ids range over the existing tasks. With --tasks 0 they are always T-00001.
      auto task_id = [&] { return "T-" + pad5(rng_.range(1, std::max<std::int64_t>(opts_.tasks, 1))); };
      fs::path lp = logs / (role + "-codex.log");
      auto log = write_sized(lp, opts_.transcript_bytes / 4, [&] {
        std::string block = codex_block(rng_, ct, task_id());
        ct = std::min(last, ct + rng_.range(codex_step / 2, codex_step + codex_step / 2));
        return block;
      });
      if (auto r = log(codex_block(rng_, last, task_id())); !r) return r;
      if (auto r = set_mtime(lp, last); !r) return r;
    }
    // Each agent's plain log has two lines, one hour apart, the second at its last activity.
    std::string agent_log = "[" + rfc3339(last - 3600) + "] INFO " + role + " started, backend " +
                            std::string(pr.backend.empty() ? "default" : pr.backend) + "\n[" + rfc3339(last) +
                            "] INFO " + role + " idle\n";
    if (auto r = write_atomic(logs / (role + ".log"), agent_log); !r) return r;
  }
  std::string lm;
  // Twenty tick lines five seconds apart, the last at now_ - 5, numbered tick_count_ - 20 to
  // tick_count_ - 1.
  for (std::int64_t k = 0; k < 20; ++k)
    lm += "[" + rfc3339(now_ - (20 - k) * 5) + "] tick " + std::to_string(tick_count_ - 20 + k) + "\n";
  return write_atomic(logs / "lifecycle.log", lm);
}

Result<bool> Workspace::step(std::int64_t now) {
  now_ = now;
  Task* task = nullptr;
  auto any_task = [&]() -> Task& {
    return tasks_[static_cast<std::size_t>(rng_.range(0, static_cast<std::int64_t>(tasks_.size()) - 1))];
  };
  // About 92% of calls, and every call under --fixed, look for an unfinished task with up to eight
  // random tries. A missing status counts as unfinished.
  if (!tasks_.empty() && (opts_.fixed || !rng_.chance(0.08))) {
    for (int tries = 0; tries < 8 && !task; ++tries) {
      Task& c = any_task();
      const auto* s = quarnel_base::get_str(c.record, "status");
      if (!s ||
          (*s != "done" && *s != "closed" && *s != "completed" && *s != "cancelled" && *s != "superseded"))
        task = &c;
    }
  }
  if (!task && opts_.fixed && !tasks_.empty()) {
    // Reopened rather than left finished: otherwise every task ends done and the live changes
    // dwindle to progress notes on finished work.
    task = &any_task();
    // The reopened task is then claimed in this same step, because queued goes to claimed below.
    task->record["status"] = "queued";
    task->record.erase("closedAt");
  }
  // Reached when there are no tasks, on the 8% roll, or when all eight tries found finished tasks
  // and --fixed is off. The new id follows the count, so 240 tasks give T-00241. push_back may
  // move the other records, but only the new last one is used after it.
  if (!task) {
    auto n = static_cast<std::int64_t>(tasks_.size()) + 1;
    Json t = {{"id", "T-" + pad5(n)}, {"title", title_for(rng_)},  {"status", "queued"},
              {"from", "B1_PM_1"},    {"createdAt", rfc3339(now)}, {"updatedAt", rfc3339(now)}};
    tasks_.push_back({t["id"].get<std::string>(), std::move(t)});
    task = &tasks_.back();
  }
  Json& rec = task->record;
  // A missing status, or one that is not a string, becomes empty and is treated like an open task.
  std::string status =
      rec.contains("status") && rec["status"].is_string() ? rec["status"].get<std::string>() : "";
  std::string kind;
  // About 10% of current tasks become blocked. Otherwise claimed moves to in_progress, and
  // in_progress or active moves to in_review.
  if (status == "in_progress" || status == "active" || status == "claimed") {
    if (rng_.chance(0.1)) {
      status = "blocked";
      rec["blockedAt"] = rfc3339(now);
      rec["blockedReason"] = pick(rng_, BLOCK_REASONS);
      kind = "task_blocked";
    } else if (status == "claimed") {
      status = "in_progress";
      kind = "task_started";
    } else {
      status = "in_review";
      kind = "task_review_requested";
    }
  } else if (status == "in_review") {
    // Review ends as done with a closedAt 80% of the time. Otherwise the task goes to
    // needs_revision, which is reported as a first-verdict event.
    status = rng_.chance(0.8) ? "done" : "needs_revision";
    kind = status == "done" ? "task_done" : "dual_review_verdict_1";
    if (status == "done") rec["closedAt"] = rfc3339(now);
  } else if (status == "blocked" || status == "plan_blocked" || status == "needs_revision") {
    // Any blocked group returns to in_progress, and its block fields are removed.
    status = "in_progress";
    rec.erase("blockedAt");
    rec.erase("blockedReason");
    kind = "task_started";
  } else if (status == "created" || status == "queued" || status == "open" || status == "pending" ||
             status == "assigned" || status == "dispatched" || status == "pending_impl" || status.empty()) {
    status = "claimed";
    auto holders = static_cast<std::int64_t>(ROSTER.size());
    // The new assignee may be any roster role, whether or not its profile holds tasks.
    rec["to"] = std::string(ROSTER[static_cast<std::size_t>(rng_.range(0, holders - 1))].id);
    rec["claimedAt"] = rfc3339(now);
    kind = "task_claimed";
  } else {
    // Finished, cancelled and superseded tasks keep their status and only produce a progress
    // event.
    kind = "task_progress";
  }
  rec["status"] = status;
  // Drops the snake_case key so that a single updatedAt holds the new time.
  rec.erase("updated_at");
  rec["updatedAt"] = rfc3339(now);
  // The record is rewritten before its event is appended, so a reader that reacts to the event
  // finds the new state.
  if (auto r = write_atomic(opts_.state / "bus" / "tasks" / (task->id + ".json"), rec.dump(2) + "\n"); !r)
    return r;
  if (auto r = append_line(opts_.state / "bus" / "events.jsonl", make_event(now, kind, task).dump() + "\n");
      !r)
    return r;

  // The agent working on it shows activity in its transcript (and its codex log).
  if (const auto* to = quarnel_base::get_str(rec, "to")) {
    // Skipped for assignees outside the roster and before write_agents has filled session_ids_.
    if (auto i = role_index(*to); i && !session_ids_.empty()) {
      fs::path tp = transcript_dir() / (session_ids_[*i] + ".jsonl");
      if (auto r = append_line(tp, transcript_pair(rng_, session_ids_[*i], PROFILES[*i].model, now)); !r)
        return r;
      if (is_codex(*i)) {
        fs::path lp = opts_.state / "logs" / (std::string(ROSTER[*i].id) + "-codex.log");
        if (auto r = append_line(lp, codex_block(rng_, now, task->id)); !r) return r;
      }
    }
  }
  // The lifecycle files are rewritten only when at least one second has passed since the last
  // write, so at rate 10 that is roughly every tenth step.
  if (now - last_lifecycle_ >= 1) {
    ++tick_count_;
    return write_lifecycle(now);
  }
  return true;
}

}  // namespace workspace_sim

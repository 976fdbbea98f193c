// The simulator's own contract: deterministic for a seed, sizes as asked, whole files and
// lines while it runs live, and it never writes over a folder it did not make.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/roster.hpp"
#include "scenario.hpp"

namespace snapshot_scenario {
namespace {

namespace fs = std::filesystem;
using quarnel_base::Json;
using quarnel_base::parse_json;
using quarnel_base::read_text_file;
using quarnel_base::split_lines;

// Returns the single folder inside dir, or an empty path when there is not exactly one.
fs::path only_subdir(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) found.push_back(e.path());
  return found.size() == 1 ? found[0] : fs::path();
}

// The standard output of rev-parse, trailing newline included; it is empty when git fails, which
// is why the test checks for empty before comparing.
std::string git_head(const fs::path& repo) {
  auto r = run_program({"git", "-C", repo.string(), "rev-parse", "HEAD"}, environment_with({}), repo, "",
                       std::chrono::seconds(30));
  return r.out;
}

TEST(Simulator, SameSeedAndClockGiveTheSameWorkspace) {
  const std::vector<std::string> args{"--seed", "7",        "--now", "1800000000",         "--tasks",
                                      "30",     "--events", "200",   "--transcript-bytes", "4000"};
  // a and b get identical arguments; c differs only in the seed, so any difference in c comes from
  // the seed alone.
  SimWorkspace a, b, c;
  ASSERT_EQ(a.generate(args).exit_code, 0);
  ASSERT_EQ(b.generate(args).exit_code, 0);
  std::vector<std::string> other = args;
  // Index 1 is the value after --seed, so "7" becomes "8".
  other[1] = "8";
  ASSERT_EQ(c.generate(other).exit_code, 0);

  // .git is left out of the file comparison; the repositories are compared by HEAD below, and a
  // commit hash matches only when tree, message, author data and timestamps all match.
  EXPECT_EQ(file_tree(a.project(), {".git"}), file_tree(b.project(), {".git"}));
  EXPECT_EQ(file_tree(a.state()), file_tree(b.state()));
  // The transcript folder is named after each project's own path; its contents match.
  EXPECT_EQ(file_tree(only_subdir(a.home() / ".claude" / "projects")),
            file_tree(only_subdir(b.home() / ".claude" / "projects")));
  EXPECT_FALSE(git_head(a.project()).empty());
  EXPECT_EQ(git_head(a.project()), git_head(b.project()));

  // The other seed has to change at least the bus contents.
  EXPECT_NE(file_tree(a.state() / "bus"), file_tree(c.state() / "bus"));
}

TEST(Simulator, WritesTheRequestedSizesInReadableForms) {
  SimWorkspace ws;
  auto run = ws.generate({"--tasks", "25", "--events", "300", "--transcript-bytes", "20000"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The simulator prints a JSON summary on standard output, and its tasks count must echo the
  // request.
  auto summary = parse_json(run.out);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["tasks"], 25);

  int tasks = 0;
  // Each task is a .json file whose id field equals the file name's stem.
  for (const auto& e : fs::directory_iterator(ws.state() / "bus" / "tasks")) {
    ASSERT_EQ(e.path().extension(), ".json") << e.path();
    auto rec = parse_json(read_text_file(e.path()).value_or(""));
    ASSERT_TRUE(rec && rec->is_object()) << e.path();
    EXPECT_EQ((*rec)["id"], e.path().stem().string());
    ++tasks;
  }
  EXPECT_EQ(tasks, 25);

  auto log = read_text_file(ws.state() / "bus" / "events.jsonl");
  ASSERT_TRUE(log);
  auto lines = split_lines(*log);
  EXPECT_EQ(lines.size(), 300u);
  const auto now = quarnel_base::now_unix_secs();
  for (auto line : lines) {
    auto ev = parse_json(line);
    ASSERT_TRUE(ev) << line;
    auto at = quarnel_base::rfc3339_to_unix((*ev)["at"].get<std::string>());
    ASSERT_TRUE(at) << line;
    // Event times must lie from 7300 s before the test's clock reading up to 5 s after it.
    EXPECT_GE(*at, now - 7300);
    EXPECT_LE(*at, now + 5);
    EXPECT_TRUE((*ev)["kind"].is_string());
  }

  // Every role's transcript is found the way the readers find it: the continue id when it is
  // usable, else the session id.
  const fs::path tdir = ws.home() / ".claude" / "projects" / quarnel_core::roster::project_slug(ws.project());
  // An id file counts only if its trimmed text is nothing but letters, digits and '-'. Anything
  // else, including a missing file, gives "", which sends the lookup on to the session id file.
  auto valid_id = [](const fs::path& p) -> std::string {
    auto text = read_text_file(p);
    if (!text) return "";
    std::string id(quarnel_base::trim(*text));
    for (char ch : id)
      if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-') return "";
    return id;
  };
  int codex_logs = 0;
  for (const auto& role : quarnel_core::roster::ROSTER) {
    std::string id = valid_id(ws.state() / "signals" / (std::string(role.id) + ".continue_session_id"));
    if (id.empty()) id = valid_id(ws.state() / "signals" / (std::string(role.id) + ".session_id"));
    ASSERT_FALSE(id.empty()) << role.id;
    // Each transcript must be at least the 20000 bytes asked for and under 26000, so the simulator
    // may overshoot by less than 6000 bytes.
    auto size = fs::file_size(tdir / (id + ".jsonl"));
    EXPECT_GE(size, 20000u) << role.id;
    EXPECT_LT(size, 26000u) << role.id;
    fs::path codex = ws.state() / "logs" / (std::string(role.id) + "-codex.log");
    if (fs::exists(codex)) {
      ++codex_logs;
      // The codex log must hold "tokens used" as a line of its own.
      EXPECT_NE(read_text_file(codex).value_or("").find("\ntokens used\n"), std::string::npos);
    }
  }
  // Exactly three roster roles may have a codex log.
  EXPECT_EQ(codex_logs, 3);

  auto cache = read_text_file(ws.state() / "lifecycle" / ".statusline-cache");
  ASSERT_TRUE(cache);
  // The cache must hold pid_status= followed by fifteen '1' characters and then "00", on a line of
  // its own.
  EXPECT_NE(cache->find("\npid_status=" + std::string(15, '1') + "00\n"), std::string::npos) << *cache;
  EXPECT_NE(cache->find("\ntotal=25\n"), std::string::npos);
  EXPECT_TRUE(parse_json(read_text_file(ws.project() / ".quarnel" / "backend-policy.json").value_or("")));
}

TEST(Simulator, RefusesAFolderItDidNotMakeAndReplacesOneItDid) {
  // For both the project and the state root, the test first makes the folder itself and puts a
  // file in it. The run must then exit 1 with the refusal message and leave the file as it was.
  for (const char* which : {"project", "state"}) {
    SCOPED_TRACE(which);
    SimWorkspace ws;
    fs::path dir = std::string(which) == "project" ? ws.project() : ws.state();
    fs::create_directories(dir);
    { std::ofstream(dir / "notes.txt") << "mine"; }
    auto run = ws.generate({"--tasks", "3"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("refusing to write into"), std::string::npos) << run.err;
    EXPECT_EQ(read_text_file(dir / "notes.txt"), "mine");
  }

  SimWorkspace ws;
  // A folder the simulator made is replaced rather than merged: after a 20-task run, a 5-task run
  // leaves exactly 5 task files.
  ASSERT_EQ(ws.generate({"--tasks", "20", "--events", "10"}).exit_code, 0);
  ASSERT_EQ(ws.generate({"--tasks", "5", "--events", "10"}).exit_code, 0);
  int tasks = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ws.state() / "bus" / "tasks")) ++tasks;
  EXPECT_EQ(tasks, 5);
}

TEST(Simulator, CommandLineErrors) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out_has;
    std::string err_has;
  };
  // Usage errors exit 2, nested paths exit 1, and --help exits 0 with usage on standard output. An
  // empty out_has or err_has matches any output, because find("") returns 0.
  const std::vector<Case> cases{
      {{"--help"}, 0, "usage: workspace-sim", ""},
      {{"--tasks", "1"}, 2, "", "--project DIR is required"},
      {{"--project", "p", "--tasks", "abc"}, 2, "", "invalid value for --tasks: abc"},
      {{"--project", "p", "--tasks=-1"}, 2, "", "invalid value for --tasks: -1"},
      {{"--project", "p", "--live", "0"}, 2, "", "invalid value for --live: 0"},
      {{"--project", "p", "--live", "nan"}, 2, "", "invalid value for --live"},
      {{"--project", "p", "--seed"}, 2, "", "--seed needs a value"},
      {{"--project", "p", "--bogus"}, 2, "", "unknown argument: --bogus"},
      {{"--project", "p", "--state", "p/state"}, 1, "", "must not lie inside each other"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{simulator_bin().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // HOME is the temporary folder and the run starts there, so the relative path p resolves under
    // it.
    auto r = run_program(argv, environment_with({"HOME=" + tmp.path().string()}), tmp.path(), "",
                         std::chrono::seconds(30));
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  // The refused nested layout must not have created p/state.
  EXPECT_FALSE(fs::exists(tmp.path() / "p" / "state"));
}

// Counts newline characters, so a last line with no newline yet is not counted.
std::size_t line_count(const fs::path& p) {
  auto t = quarnel_base::read_file_bytes(p).value_or("");
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

// Readers tail the log and reread task files while the simulator writes: no reader may ever
// see a half-written record, and a signal ends the run cleanly.
TEST(Simulator, LiveRunKeepsFilesWholeAndStopsOnSignal) {
  // Each of SIGTERM and SIGINT must end a live run with exit code 0.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SimWorkspace ws;
    const fs::path log = ws.state() / "bus" / "events.jsonl";
    const fs::path tasks = ws.state() / "bus" / "tasks";
    Background sim({simulator_bin().string(), "--project", ws.project().string(), "--state",
                    ws.state().string(), "--home", ws.home().string(), "--tasks", "12", "--events", "50",
                    "--transcript-bytes", "2000", "--live", "200"},
                   environment_with({}));
    ASSERT_TRUE(sim.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the log reaches 200 lines, 150 more than the 50 events asked for, or until 30 s
    // pass. Every task file is reparsed on each pass to catch one that is half written.
    while (line_count(log) < 50 + 150 && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      // ec keeps a tasks folder that does not exist yet from throwing; the pass then just reads
      // nothing.
      for (const auto& e : fs::directory_iterator(tasks, ec)) {
        if (e.path().extension() != ".json") continue;
        auto text = read_text_file(e.path());
        // A read that fails, as when a file goes away between listing and reading, is skipped.
        // Only text that was actually read must parse.
        if (text) {
          EXPECT_TRUE(parse_json(*text)) << e.path() << ": " << *text;
        }
      }
    }
    ASSERT_GE(line_count(log), 200u) << "the live run did not get going";
    EXPECT_EQ(sim.stop(sig, std::chrono::seconds(10)), std::optional<int>(0));

    auto text = read_text_file(log).value_or("");
    ASSERT_FALSE(text.empty());
    // The log must end with a newline, so the stop did not leave a cut-off line.
    EXPECT_EQ(text.back(), '\n');
    for (auto line : split_lines(text)) EXPECT_TRUE(parse_json(line)) << line;
    // No .tmp file may remain in tasks or lifecycle after the stop.
    for (const auto& dir : {tasks, ws.state() / "lifecycle"})
      for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    struct stat st {};
    ASSERT_EQ(::stat((ws.state() / "lifecycle" / "rust-lm.heartbeat").c_str(), &st), 0);
    // The heartbeat file must have been modified within 5 s of now.
    EXPECT_LE(quarnel_base::now_unix_secs() - st.st_mtime, 5);
  }
}

}  // namespace
}  // namespace snapshot_scenario

// The desk back end as the page sees it: requests in, answers and pushes out, through
// desk-driver running as a child process.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desk-driver/driver.hpp"
#include "platform/process.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"

namespace {

namespace fs = std::filesystem;
using desk_driver::call;
using desk_driver::drive;
using desk_driver::state_root_env;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;

// The first call is followed by six malformed lines: text that is not JSON, an array, a call
// without "id", a string id, an object without "cmd" and an empty line. Then call 3 comes last.
// Seven output lines are required in all, so one of the six draws no output line at all. Every
// error that is printed must carry no "id", and the driver must still answer call 3 and exit 0.
TEST(DeskDriver, AnswersCallsAndReportsBadLines) {
  auto run = drive(call(1, "pty_close") + "not json\n" + "[1,2]\n" + R"({"cmd":"pty_close"})" + "\n" +
                   R"({"id":"x","cmd":"pty_close"})" + "\n" + R"({"id":2})" + "\n" + "\n" +
                   R"({"id":3,"cmd":"pty_close"})" + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // The exact count of seven is what pins how many bad lines get an error line; run.out is printed
  // so a mismatch shows every line the driver wrote.
  ASSERT_EQ(run.lines.size(), 7u) << run.out;
  EXPECT_EQ(run.lines[0].dump(), R"({"id":1,"ok":null})");
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(run.lines[i].contains("err") && !run.lines[i].contains("id")) << run.lines[i];
  // A call without "args" has an empty argument object.
  EXPECT_EQ(run.lines[6].dump(), R"({"id":3,"ok":null})");
}

// Each name differs from a real command by case, a trailing space, an extra character or a prefix.
// Every one must get the same "Command … not found" text, so the name lookup neither folds case
// nor trims.
TEST(DeskDriver, NamesOutsideTheTableAreNotFound) {
  std::string input;
  const std::vector<std::string> names = {"qn_snapshoT", "QN_SNAPSHOT", "qn_snapshot ", "qn_snapshots",
                                          "pty_closex",  "Pty_close",   "pty_close ",   "qn_nothing"};
  // Each name's index is its call id, so answer(i) below pairs with names[i]. The ids therefore
  // start at 0.
  for (std::size_t i = 0; i < names.size(); ++i) input += call(static_cast<std::int64_t>(i), names[i]);
  auto run = drive(input);
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto a = run.answer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(a) << names[i];
    EXPECT_EQ((*a)["err"], "Command " + names[i] + " not found");
  }
}

// Each malformed argument set must fail with its own message naming the key and the accepted
// range. Only the well-formed calls reach "no active terminal session". That shows the arguments
// are decoded before any terminal slot is looked at. For example, rows 70000 exceeds 65535 and is
// an invalid value, while rows 1.5 is an invalid type.
TEST(DeskDriver, TerminalArgumentsAreCheckedBeforeTheSlot) {
  const std::string u16 = "expected an integer from 0 to 65535";
  struct Case {
    std::string cmd, args, err;
  };
  const std::vector<Case> cases = {
      {"pty_resize", R"({"rows":70000,"cols":80})",
       "invalid args `rows` for command `pty_resize`: invalid value: integer `70000`, " + u16},
      {"pty_resize", R"({"rows":-1,"cols":80})",
       "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, " + u16},
      {"pty_resize", R"({"rows":1.5,"cols":80})",
       "invalid args `rows` for command `pty_resize`: invalid type: floating point `1.5`, " + u16},
      {"pty_resize", R"({"rows":"10","cols":80})",
       "invalid args `rows` for command `pty_resize`: invalid type: a string, " + u16},
      {"pty_resize", R"({"rows":24})", "command pty_resize missing required key cols"},
      {"pty_resize", R"({"rows":24,"cols":80})", "no active terminal session"},
      {"pty_write", R"({"data":"text"})",
       "invalid args `data` for command `pty_write`: invalid type: a string, expected an array of integers "
       "from 0 "
       "to 255"},
      {"pty_write", R"({"data":[256]})",
       "invalid args `data` for command `pty_write`: invalid value: integer `256`, expected an integer from "
       "0 to "
       "255 at index 0"},
      {"pty_write", R"({"data":[-1]})",
       "invalid args `data` for command `pty_write`: invalid value: integer `-1`, expected an integer from 0 "
       "to "
       "255 at index 0"},
      {"pty_write", "{}", "command pty_write missing required key data"},
      {"pty_write", R"({"data":[104,105,10]})", "no active terminal session"},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += call(static_cast<std::int64_t>(i), cases[i].cmd, cases[i].args);
  auto run = drive(input);
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = run.answer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(a) << cases[i].cmd << " " << cases[i].args;
    EXPECT_EQ(a->value("err", std::string("<none>")), cases[i].err) << cases[i].cmd << " " << cases[i].args;
  }
}

// Two snapshot calls go in back to back, with an empty temporary project as both the project dir
// and the working directory. Both must be answered, and each answer must be an "ok" object.
// Neither call may be lost or turned into an error by the other.
TEST(DeskDriver, ConcurrentSnapshotsBothAnswer) {
  TempDir project;
  auto run = drive(call(1, "qn_snapshot") + call(2, "qn_snapshot"),
                   {{"QUARNEL_PROJECT_DIR", project.path().string()}}, project.path());
  EXPECT_EQ(run.status, 0) << run.err;
  for (int id : {1, 2}) {
    auto a = run.answer(id);
    ASSERT_TRUE(a) << id << "\n" << run.out;
    ASSERT_TRUE(a->contains("ok")) << *a;
    EXPECT_TRUE((*a)["ok"].is_object());
  }
}

TEST(DeskDriver, StartupRefreshHasNoStateRootOutsideAGitWorktree) {
  TempDir cwd;
  const auto before = quarnel_base::now_unix_ms();
  // The state root override is removed and the working directory is a fresh temporary folder. Two
  // setup lines are sent, but only one refresh event may appear.
  auto run =
      drive("{\"setup\":true}\n{\"setup\":true}\n",
            {{"QUARNEL_STATE_ROOT_OVERRIDE", std::nullopt}, {"QUARNEL_PROJECT_DIR", cwd.path().string()}},
            cwd.path());
  const auto after = quarnel_base::now_unix_ms();
  EXPECT_EQ(run.status, 0) << run.err;
  auto refresh = run.events("qn:snapshot-refresh");
  ASSERT_EQ(refresh.size(), 1u) << run.out;
  std::vector<std::string> keys;
  for (auto it = refresh[0].begin(); it != refresh[0].end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence, so both the set and the order that iteration yields are
  // fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"reason", "emittedAtMs", "stateRoot"}));
  EXPECT_EQ(refresh[0]["reason"], "startup");
  EXPECT_TRUE(refresh[0]["stateRoot"].is_null());
  ASSERT_TRUE(refresh[0]["emittedAtMs"].is_number_unsigned());
  // before and after bracket the whole run, so emittedAtMs must be a wall-clock millisecond stamp
  // taken while the driver was alive.
  EXPECT_GE(refresh[0]["emittedAtMs"].get<std::uint64_t>(), before);
  EXPECT_LE(refresh[0]["emittedAtMs"].get<std::uint64_t>(), after);
  // The hook runs once; a second request is refused.
  bool refused = false;
  // The refusal is searched for across all lines rather than at a fixed index, since only its
  // presence is asserted.
  for (const auto& l : run.lines) refused = refused || (l.contains("err") && l["err"] == "setup already ran");
  EXPECT_TRUE(refused) << run.out;
}

// The override comes with the temp-dir allowance, as in state_root_env. The refresh event must
// then report that root verbatim instead of null.
TEST(DeskDriver, StartupRefreshCarriesAnOverriddenStateRoot) {
  TempDir cwd;
  TempDir root;
  auto run = drive("{\"setup\":true}\n",
                   {{"QUARNEL_STATE_ROOT_OVERRIDE", root.path().string()},
                    {"QUARNEL_TEST_ALLOW_TMPDIR", "1"},
                    {"QUARNEL_PROJECT_DIR", cwd.path().string()}},
                   cwd.path());
  EXPECT_EQ(run.status, 0) << run.err;
  auto refresh = run.events("qn:snapshot-refresh");
  ASSERT_EQ(refresh.size(), 1u) << run.out;
  EXPECT_EQ(refresh[0]["stateRoot"], root.path().string());
}

// 50000 nested arrays make 100000 bytes, far past the 512-level limit the next test expects in its
// messages.
std::string deep_value() { return std::string(50000, '[') + std::string(50000, ']'); }

TEST(DeskDriver, DeepArgumentsAndLinesAreRefusedWithoutEndingTheDriver) {
  const std::string deep = deep_value();
  // The input holds a deep "data" argument, a bare deep line, a deep "id", a deep "cols" argument,
  // and finally a plain call 3. The two bad lines give exactly two unaddressed errors, in that
  // order. The answer to call 3 shows that the driver kept reading after all of them.
  auto run = drive(call(1, "pty_write", R"({"data":)" + deep + "}") + deep + "\n" + R"({"id":)" + deep +
                   R"(,"cmd":"pty_close"})" + "\n" +
                   call(2, "pty_resize", R"({"rows":1,"cols":)" + deep + "}") + call(3, "pty_close"));
  EXPECT_EQ(run.status, 0) << run.err;
  const auto err = [&](std::int64_t id) {
    auto a = run.answer(id);
    // The helper yields "<answered>" for an ok answer and "<no answer>" when no line carries the
    // id.
    return a ? a->value("err", std::string("<answered>")) : std::string("<no answer>");
  };
  EXPECT_EQ(err(1), "invalid args `data` for command `pty_write`: nesting deeper than 512 levels");
  EXPECT_EQ(err(2), "invalid args `cols` for command `pty_resize`: nesting deeper than 512 levels");
  EXPECT_EQ(err(3), "<answered>");
  std::vector<std::string> reported;
  for (const auto& l : run.lines)
    if (l.contains("err") && !l.contains("id")) reported.push_back(l["err"]);
  EXPECT_EQ(reported,
            (std::vector<std::string>{"input line is not a JSON object", "request needs an integer \"id\""}));
}

// A workspace whose files are not what they should be: a record nested far too deeply, one
// with a NUL byte, one with a byte-order mark, a FIFO and a link to a device where records
// and session ids belong. Each used to crash the driver or hold a worker for ever.
TEST(DeskDriver, SnapshotsAnswerOverHostileStateFiles) {
  // The statusline cache holding ts=1 lets the snapshot proceed. Only good.json is a plain,
  // well-formed record. A total_known of 1 therefore means that none of the deep, NUL, BOM, FIFO
  // or /dev/zero files was counted.
  TempDir project, home, root;
  fs::create_directories(root / "lifecycle");
  fs::create_directories(root / "bus/tasks");
  fs::create_directories(root / "signals");
  std::ofstream(root / "lifecycle/.statusline-cache") << "ts=1\n";
  const std::string rec = R"({"status":"open","to":"A1_CEO"})";
  std::ofstream(root / "bus/tasks/good.json") << rec;
  std::ofstream(root / "bus/tasks/deep.json") << R"({"x":)" << deep_value() << R"(,"status":"open"})";
  std::ofstream(root / "bus/tasks/nul.json") << rec << '\0' << "garbage";
  std::ofstream(root / "bus/tasks/bom.json") << "\xEF\xBB\xBF" << rec;
  ASSERT_EQ(::mkfifo((root / "bus/tasks/fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "bus/tasks/zero.json");
  ASSERT_EQ(::mkfifo((root / "signals/A1_CEO.session_id").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "signals/A2_COO.continue_session_id");
  // The bridge path points at nothing, the key is unset and HOME is a temp dir. That way the
  // snapshot reads only what this test laid out.
  const std::map<std::string, std::optional<std::string>> env = {
      {"QUARNEL_STATE_ROOT_OVERRIDE", root.path().string()},
      {"QUARNEL_TEST_ALLOW_TMPDIR", "1"},
      {"QUARNEL_PROJECT_DIR", project.path().string()},
      {"QUARNEL_BRIDGE_BIN", (project / "no-such-bridge").string()},
      {"MOONSHOT_API_KEY", std::nullopt},
      {"HOME", home.path().string()}};

  auto run = drive(call(1, "qn_snapshot"), env, project.path());
  EXPECT_EQ(run.status, 0) << run.err;
  auto a = run.answer(1);
  ASSERT_TRUE(a && a->contains("ok")) << run.out.substr(0, 400);
  EXPECT_EQ((*a)["ok"]["extended"]["tasks"]["total_known"], 1) << (*a)["ok"]["extended"]["tasks"];

  // The status line itself as a FIFO: the snapshot is its error, with the system's reason.
  const fs::path cache = root / "lifecycle/.statusline-cache";
  // The cache is replaced by a FIFO and a fresh driver is run with the same environment. The
  // answer is still "ok", but it holds only the one error object with the cache path.
  fs::remove(cache);
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  run = drive(call(1, "qn_snapshot"), env, project.path());
  EXPECT_EQ(run.status, 0) << run.err;
  a = run.answer(1);
  ASSERT_TRUE(a && a->contains("ok")) << run.out.substr(0, 400);
  EXPECT_EQ((*a)["ok"],
            (Json{{"error", "cache not found: " + cache.string() + " (Operation not supported)"}}));
}

TEST(DeskDriver, TelemetryRecordAnswersNullOrItsErrorText) {
  struct Case {
    std::string args;
    std::optional<std::string> err;  // nullopt: answered null
  };
  // Extra props and a 200-character command are accepted. The event name is matched with case, and
  // it is checked before props: "Panel_open" with array props fails on the name.
  const std::vector<Case> cases = {
      {R"({"event":"panel_open","props":{"panel":"dock","extra":1}})", std::nullopt},
      {R"({"event":"cli_fallback","props":{"command":")" + std::string(200, 'c') + R"(","exit_code":2}})",
       std::nullopt},
      {R"({"event":"Panel_open","props":[1]})", "unknown telemetry event: Panel_open"},
      {R"({"event":"panel_open","props":"dock"})", "telemetry props must be a JSON object"},
      {R"({"event":"panel_open","props":null})", "telemetry props must be a JSON object"},
      {R"({"event":"panel_open"})", "command qn_telemetry_record missing required key props"},
      {R"({"event":5,"props":{}})",
       "invalid args `event` for command `qn_telemetry_record`: invalid type: integer `5`, expected a "
       "string"},
  };
  TempDir root;
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += call(static_cast<std::int64_t>(i), "qn_telemetry_record", cases[i].args);
  auto run = drive(input, state_root_env(root.path()));
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = run.answer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(a) << cases[i].args << "\n" << run.out;
    if (cases[i].err) {
      EXPECT_EQ(a->value("err", std::string("<none>")), *cases[i].err) << cases[i].args;
    } else {
      // A recorded event answers exactly {"id":i,"ok":null}, compared as dumped text.
      EXPECT_EQ(a->dump(), R"({"id":)" + std::to_string(i) + R"(,"ok":null})");
    }
  }
  // Recording creates the database file directly under the state root.
  EXPECT_TRUE(fs::is_regular_file(root.path() / "shell-telemetry.db"));

  // A folder where the database belongs: the call is rejected with the store's text.
  TempDir blocked;
  // A directory standing where the database file goes makes the call fail with the store's open
  // error as its text.
  fs::create_directory(blocked.path() / "shell-telemetry.db");
  auto refused = drive(call(1, "qn_telemetry_record", R"({"event":"panel_open","props":{}})"),
                       state_root_env(blocked.path()));
  auto a = refused.answer(1);
  ASSERT_TRUE(a) << refused.out;
  EXPECT_EQ(a->value("err", std::string("<none>")), "open telemetry db: unable to open database file");
}

#ifdef QUARNEL_DESK_BIN
// The desk binary runs with the same state root variables as the driver and a 60-second limit. A
// failed spawn comes back as an Output built from the error text, so the callers' checks print it.
quarnel_platform::process::Output run_desk(const std::vector<std::string>& args, const fs::path& root) {
  quarnel_platform::process::Spec spec;
  spec.argv = {QUARNEL_DESK_BIN};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (auto& [k, v] : state_root_env(root)) spec.env.emplace_back(k, v);
  spec.time_limit = std::chrono::seconds(60);
  auto r = quarnel_platform::process::run(spec);
  if (!r) return {std::nullopt, 0, false, "", "spawn failed: " + r.error(), {}, {}};
  return std::move(*r);
}
#endif

// The report is run before any event exists, then two events are recorded through the driver.
// Export and report must then show them, and a directory in place of the database must make export
// exit 1.
TEST(QuarnelDesk, TelemetryReportAndExportShowWhatTheDriverRecorded) {
#ifndef QUARNEL_DESK_BIN
  GTEST_SKIP() << "built without the window shell";
#else
  TempDir root;
  auto empty = run_desk({"telemetry", "report"}, root.path());
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  // Even with nothing recorded, the report names the database path and schema version 1.
  EXPECT_EQ(empty.out,
            "advisory — not acceptance\n"
            "Tessaline telemetry (UX tuning only — not acceptance evidence).\n"
            "db: " +
                (root.path() / "shell-telemetry.db").string() +
                "\nschema_version: 1\ntotal events: 0\n(no events recorded)\n");

  auto recorded =
      drive(call(1, "qn_telemetry_record", R"({"event":"panel_open","props":{"panel":"dock"}})") +
                call(2, "qn_telemetry_record", R"({"event":"push_latency","props":{"ms":12,"panel":"x"}})"),
            state_root_env(root.path()));
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  auto exported = run_desk({"telemetry", "export", "--jsonl"}, root.path());
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  std::vector<Json> lines;
  for (auto l : quarnel_base::split_lines(exported.out)) lines.push_back(Json::parse(l));
  ASSERT_EQ(lines.size(), 2u) << exported.out;
  // The two calls may run on two workers at once: their order is that of their times.
  std::map<std::string, std::string> props;
  for (const auto& l : lines) {
    props[l["event"].get<std::string>()] = l["props"].dump();
    EXPECT_EQ(l["schema_version"], 1);
  }
  EXPECT_LE(lines[0]["ts"].get<std::int64_t>(), lines[1]["ts"].get<std::int64_t>());
  EXPECT_EQ(props["panel_open"], R"({"panel":"dock"})");
  // push_latency was sent with both "ms" and "panel", but only "ms" is exported, while panel_open
  // keeps "panel". The stored props therefore depend on the event.
  EXPECT_EQ(props["push_latency"], R"({"ms":12})");

  auto reported = run_desk({"telemetry", "report"}, root.path());
  EXPECT_EQ(reported.exit_code, 0) << reported.err;
  EXPECT_NE(reported.out.find("total events: 2\nby event:\n"), std::string::npos) << reported.out;

  fs::remove(root.path() / "shell-telemetry.db");
  fs::create_directory(root.path() / "shell-telemetry.db");
  // The failed export leaves stdout empty and writes the store's error, with the command's prefix,
  // to stderr.
  auto failed = run_desk({"telemetry", "export"}, root.path());
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "telemetry export failed: open telemetry db: unable to open database file\n");
#endif
}

}  // namespace

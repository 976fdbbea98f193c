/*
 * Checks the command table and the dispatcher against a fake app. It covers the twelve names and
 * where each runs, exact-name lookup, argument extraction order and its error texts, and which
 * calls answer before dispatch_command returns and which only once the fake runs its deferred
 * work. It also covers how body failures become the call's error text. Most tests build a FakeApp
 * with an AppState and a TerminalState managed, since most commands read a managed state before
 * any keyed value. A RecordingResolver counts the answers and keeps the ok value or the error
 * text.
 */
#include "desk/src/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desk/src/testing/fake_app.hpp"

namespace quarnel_desk::commands {
namespace {

using quarnel_base::Json;
using testing::FakeApp;
using testing::RecordingResolver;

// Manages both states the table's state arguments ask for, so extraction gets past them and any
// failure comes from a key or from the body.
std::shared_ptr<FakeApp> app_with_states() {
  auto app = std::make_shared<FakeApp>();
  app->managed.manage(std::make_shared<AppState>(AppState::make()));
  app->managed.manage(std::make_shared<terminal::TerminalState>());
  return app;
}

// Each expected name is looked up rather than read by position, so this checks membership and
// RunsOn but not table order; the size check rules out commands beyond these twelve.
TEST(CommandTable, HoldsTheTwelveCommandsWithWhereTheyRun) {
  const std::vector<std::pair<std::string, RunsOn>> expected = {
      {"qn_snapshot", RunsOn::Task},
      {"qn_backend_health", RunsOn::Blocking},
      {"qn_telemetry_record", RunsOn::Blocking},
      {"qn_mark_seen", RunsOn::Task},
      {"qn_digest", RunsOn::Task},
      {"qn_task", RunsOn::Task},
      // Extracted in a task; the bridge runs on the pool for blocking work when its turn comes.
      {"qn_mainline_tier", RunsOn::Task},
      {"qn_stop_run", RunsOn::Urgent},
      {"pty_open", RunsOn::MainThread},
      {"pty_write", RunsOn::MainThread},
      {"pty_resize", RunsOn::MainThread},
      {"pty_close", RunsOn::MainThread},
  };
  // Equal sizes plus every expected name found means the table holds exactly these commands,
  // assuming no name appears twice.
  ASSERT_EQ(command_table().size(), expected.size());
  for (const auto& [name, runs_on] : expected) {
    const Command* c = find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->runs_on, runs_on) << name;
    // The dispatcher runs whichever body is set, so a command with neither or both is a slip.
    EXPECT_NE(static_cast<bool>(c->body), static_cast<bool>(c->deferred)) << name;
  }
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  // Near misses: changed case, a leading or trailing space or newline, a longer or shorter name,
  // and the empty string; find_command compares whole names, so none of them may match.
  for (const char* name : {"qn_snapshoT", "QN_SNAPSHOT", "qn_snapshot ", " qn_snapshot", "qn_snapshots",
                           "qn_snapsho", "Pty_close", "pty_close ", "pty_closed", "pty_close\n", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    auto app = app_with_states();
    auto resolver = std::make_shared<RecordingResolver>();
    dispatch_command(app, name, Json::object(), resolver);
    // Nothing deferred shows that the reject happened inside dispatch_command itself, before any
    // work was spawned.
    EXPECT_EQ(app->deferred_count(), 0u);
    EXPECT_EQ(resolver->answers, 1);
    // The name is echoed as given, so the empty name gives "Command  not found" with two spaces.
    EXPECT_EQ(resolver->err, "Command " + std::string(name) + " not found");
  }
}

// One extraction case per row, with the command looked up by name at run time.
struct ExtractCase {
  std::string command;
  std::string args;   // JSON text
  std::string error;  // empty: extraction succeeds
};

class Extraction : public ::testing::TestWithParam<ExtractCase> {};

// An empty expected error means extraction must succeed; otherwise the whole text must match,
// which pins down the first failure in the command's argument order.
TEST_P(Extraction, GivesTheFirstFailureInArgumentOrder) {
  const auto& c = GetParam();
  const Command* command = find_command(c.command);
  ASSERT_NE(command, nullptr);
  auto app = app_with_states();
  // Json::parse is used here, while over-deep nesting is tested separately through parse_json_cut,
  // the way the shell delivers it.
  auto r = extract_args(*command, app, Json::parse(c.args));
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Shared endings of reader texts. Each full error is "invalid args `key` for command `name`: "
// followed by the reader's text, which for whole-value failures ends in one of these.
const std::string U16 = "expected an integer from 0 to 65535";
const std::string BYTES = "expected an array of integers from 0 to 255";
const std::string CHANNEL = "expected an output channel {\"__channel\": <id>}";

// Cases run in ArgSpec order, so a case with several faults shows which key is read first. For
// example, pty_open given only rows 70000 reports the missing channel, because channel is read
// before rows. An argument object of null behaves as one with no keys: qn_snapshot succeeds and
// qn_task misses id.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, Extraction,
    ::testing::Values(
        // Commands without keys ignore whatever is passed.
        ExtractCase{"qn_snapshot", R"({"anything":1})", ""}, ExtractCase{"qn_snapshot", "null", ""},
        ExtractCase{"qn_backend_health", "{}", ""}, ExtractCase{"qn_mark_seen", "{}", ""},
        ExtractCase{"qn_digest", "{}", ""}, ExtractCase{"pty_close", R"({"rows":-1})", ""},
        // qn_telemetry_record: event then props; props takes any value, null included.
        ExtractCase{"qn_telemetry_record", "{}", "command qn_telemetry_record missing required key event"},
        ExtractCase{"qn_telemetry_record", R"({"props":{}})",
                    "command qn_telemetry_record missing required key event"},
        ExtractCase{"qn_telemetry_record", R"({"event":"x"})",
                    "command qn_telemetry_record missing required key props"},
        ExtractCase{"qn_telemetry_record", R"({"event":5,"props":{}})",
                    "invalid args `event` for command `qn_telemetry_record`: invalid type: integer `5`, "
                    "expected a string"},
        ExtractCase{"qn_telemetry_record", R"({"event":"x","props":null})", ""},
        ExtractCase{"qn_telemetry_record", R"({"event":"x","props":[1,"a"]})", ""},
        // Text arguments, each under its exact key.
        ExtractCase{"qn_task", "{}", "command qn_task missing required key id"},
        ExtractCase{"qn_task", "null", "command qn_task missing required key id"},
        ExtractCase{"qn_task", R"({"id":null})",
                    "invalid args `id` for command `qn_task`: invalid type: null, expected a string"},
        ExtractCase{"qn_task", R"({"id":"T-1","extra":true})", ""},
        ExtractCase{"qn_mainline_tier", R"({"main_line_id":"ml"})",
                    "command qn_mainline_tier missing required key mainLineId"},
        ExtractCase{"qn_mainline_tier", R"({"mainLineId":1.5})",
                    "invalid args `mainLineId` for command `qn_mainline_tier`: invalid type: floating point "
                    "`1.5`, expected a string"},
        ExtractCase{"qn_stop_run", "{}", "command qn_stop_run missing required key confirmation"},
        ExtractCase{
            "qn_stop_run", R"({"confirmation":["quarnel stop"]})",
            "invalid args `confirmation` for command `qn_stop_run`: invalid type: an array, expected a "
            "string"},
        ExtractCase{"qn_stop_run", R"({"confirmation":""})", ""},
        // pty_open: channel, rows, cols.
        ExtractCase{"pty_open", R"({"rows":70000})", "command pty_open missing required key channel"},
        ExtractCase{"pty_open", R"({"channel":{"__channel":1}})",
                    "command pty_open missing required key rows"},
        ExtractCase{"pty_open", R"({"channel":{"__channel":1},"rows":1})",
                    "command pty_open missing required key cols"},
        ExtractCase{"pty_open", R"({"channel":3,"rows":1,"cols":1})",
                    "invalid args `channel` for command `pty_open`: invalid type: integer `3`, " + CHANNEL},
        ExtractCase{"pty_open", R"({"channel":{"__channel":-1},"rows":1,"cols":1})",
                    "invalid args `channel` for command `pty_open`: invalid type: an object, " + CHANNEL},
        ExtractCase{"pty_open", R"({"channel":{"id":1},"rows":1,"cols":1})",
                    "invalid args `channel` for command `pty_open`: invalid type: an object, " + CHANNEL},
        ExtractCase{"pty_open", R"({"channel":{"__channel":0},"rows":0,"cols":65535})", ""},
        // pty_resize: rows and cols are unsigned 16-bit integers and nothing else.
        ExtractCase{"pty_resize", R"({"cols":1})", "command pty_resize missing required key rows"},
        ExtractCase{"pty_resize", R"({"rows":1})", "command pty_resize missing required key cols"},
        ExtractCase{"pty_resize", R"({"rows":70000,"cols":1})",
                    "invalid args `rows` for command `pty_resize`: invalid value: integer `70000`, " + U16},
        ExtractCase{"pty_resize", R"({"rows":-1,"cols":1})",
                    "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, " + U16},
        ExtractCase{
            "pty_resize", R"({"rows":1.5,"cols":1})",
            "invalid args `rows` for command `pty_resize`: invalid type: floating point `1.5`, " + U16},
        ExtractCase{
            "pty_resize", R"({"rows":10.0,"cols":1})",
            "invalid args `rows` for command `pty_resize`: invalid type: floating point `10.0`, " + U16},
        ExtractCase{"pty_resize", R"({"rows":"10","cols":1})",
                    "invalid args `rows` for command `pty_resize`: invalid type: a string, " + U16},
        ExtractCase{"pty_resize", R"({"rows":true,"cols":1})",
                    "invalid args `rows` for command `pty_resize`: invalid type: boolean `true`, " + U16},
        ExtractCase{"pty_resize", R"({"rows":1,"cols":65536})",
                    "invalid args `cols` for command `pty_resize`: invalid value: integer `65536`, " + U16},
        ExtractCase{
            "pty_resize", R"({"rows":18446744073709551615,"cols":1})",
            "invalid args `rows` for command `pty_resize`: invalid value: integer `18446744073709551615`, " +
                U16},
        ExtractCase{"pty_resize", R"({"rows":65535,"cols":0})", ""},
        // pty_write: an array of integers 0 to 255.
        ExtractCase{"pty_write", "{}", "command pty_write missing required key data"},
        ExtractCase{"pty_write", R"({"data":"text"})",
                    "invalid args `data` for command `pty_write`: invalid type: a string, " + BYTES},
        ExtractCase{"pty_write", R"({"data":{"0":1}})",
                    "invalid args `data` for command `pty_write`: invalid type: an object, " + BYTES},
        ExtractCase{"pty_write", R"({"data":[1,256]})",
                    "invalid args `data` for command `pty_write`: invalid value: integer `256`, expected an "
                    "integer from 0 to 255 at index 1"},
        ExtractCase{"pty_write", R"({"data":[-1]})",
                    "invalid args `data` for command `pty_write`: invalid value: integer `-1`, expected an "
                    "integer from 0 to 255 at index 0"},
        ExtractCase{
            "pty_write", R"({"data":[1.5]})",
            "invalid args `data` for command `pty_write`: invalid type: floating point `1.5`, expected "
            "an integer from 0 to 255 at index 0"},
        ExtractCase{
            "pty_write", R"({"data":["a"]})",
            "invalid args `data` for command `pty_write`: invalid type: a string, expected an integer "
            "from 0 to 255 at index 0"},
        ExtractCase{"pty_write", R"({"data":[]})", ""}, ExtractCase{"pty_write", R"({"data":[0,255]})", ""},
        // pty_write's optional acknowledgment: a count of bytes, never negative.
        ExtractCase{"pty_write", R"({"ack":1})", "command pty_write missing required key data"},
        ExtractCase{
            "pty_write", R"({"data":[],"ack":-1})",
            "invalid args `ack` for command `pty_write`: invalid value: integer `-1`, expected an integer "
            "from 0 to 18446744073709551615"},
        ExtractCase{"pty_write", R"({"data":[],"ack":"1"})",
                    "invalid args `ack` for command `pty_write`: invalid type: a string, expected an integer "
                    "from 0 to 18446744073709551615"},
        ExtractCase{
            "pty_write", R"({"data":[],"ack":null})",
            "invalid args `ack` for command `pty_write`: invalid type: null, expected an integer from 0 "
            "to 18446744073709551615"},
        ExtractCase{"pty_write", R"({"data":[],"ack":9007199254740991})", ""}));

// Checks that values land in the right fields. The channel carries its id and the app it was read
// from, the states are the managed pointers themselves, and an absent ack leaves the optional
// empty.
TEST(Extraction, FillsTheTypedValues) {
  auto app = app_with_states();
  auto open = extract_args(*find_command("pty_open"), app,
                           Json::parse(R"({"channel":{"__channel":42},"rows":24,"cols":80})"));
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open->channel.has_value());
  EXPECT_EQ(open->channel->id, 42u);
  EXPECT_EQ(open->channel->app, app);
  EXPECT_EQ(open->rows, 24);
  EXPECT_EQ(open->cols, 80);
  // Each state argument is the very pointer the fake manages, not a copy of the state.
  EXPECT_EQ(open->terminal, app->managed.get<terminal::TerminalState>());
  EXPECT_EQ(open->app_state, app->managed.get<AppState>());

  auto write = extract_args(*find_command("pty_write"), app, Json::parse(R"({"data":[0,104,255]})"));
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write->data, (std::vector<std::uint8_t>{0, 104, 255}));
  // optional_u64_arg skips a missing key, so acknowledged keeps its initial nullopt.
  EXPECT_EQ(write->acknowledged, std::nullopt);
  auto acked = extract_args(*find_command("pty_write"), app, Json::parse(R"({"data":[],"ack":8192})"));
  ASSERT_TRUE(acked.ok());
  EXPECT_EQ(acked->acknowledged, std::optional<std::uint64_t>(8192));

  auto record = extract_args(*find_command("qn_telemetry_record"), app,
                             Json::parse(R"({"event":"panel_open","props":{"b":1,"a":2}})"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->event, "panel_open");
  // props is kept as given: b still precedes a in the dump, so the keys are not reordered on the
  // way through any_arg.
  EXPECT_EQ(record->props.dump(), R"({"b":1,"a":2})");
}

TEST(Extraction, AnArgumentNestedTooDeeplyIsInvalidUnderItsName) {
  // The shell leaves such an argument as a discarded value; copying it whole used to end the
  // process.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  } cases[] = {
      {"pty_write", R"({"data":)" + deep + "}",
       "invalid args `data` for command `pty_write`: nesting deeper than 512 levels"},
      {"qn_telemetry_record", R"({"event":"x","props":)" + deep + "}",
       "invalid args `props` for command `qn_telemetry_record`: nesting deeper than 512 levels"},
      {"pty_resize", R"({"rows":)" + deep + R"(,"cols":1})",
       "invalid args `rows` for command `pty_resize`: nesting deeper than 512 levels"},
      // Earlier arguments are still read first, and a key no command reads is ignored.
      {"qn_telemetry_record", R"({"event":5,"props":)" + deep + "}",
       "invalid args `event` for command `qn_telemetry_record`: invalid type: integer `5`, expected a "
       "string"},
      {"pty_resize", R"({"rows":1,"cols":2,"extra":)" + deep + "}", ""},
      {"qn_snapshot", R"({"extra":)" + deep + "}", ""},
  };
  auto app = app_with_states();
  for (const auto& c : cases) {
    // Parsed through parse_json_cut rather than Json::parse, so each over-deep value arrives as a
    // discarded value, which extract_args reports under its own key.
    auto args = quarnel_base::parse_json_cut(c.args, 1);
    ASSERT_TRUE(args) << c.command;
    auto r = extract_args(*find_command(c.command), app, *args);
    // An empty expected error stands for success, so a passing extraction compares equal to the
    // empty string.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.command;
  }
}

// pty_resize lists terminal_arg first, so with nothing managed the TerminalState error wins over
// the rows and cols that the empty object also lacks.
TEST(Extraction, ManagedStatesComeFirst) {
  auto app = std::make_shared<FakeApp>();  // nothing managed
  auto r = extract_args(*find_command("pty_resize"), app, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "state not managed: TerminalState");
}

// qn_snapshot runs as a Task: dispatch_command only schedules it, and extraction happens inside
// the scheduled work.
TEST(Dispatch, TaskCommandsReturnAtOnceAndExtractInsideTheTask) {
  // No managed state: the failure can only show once the task runs.
  auto app = std::make_shared<FakeApp>();
  auto resolver = std::make_shared<RecordingResolver>();
  dispatch_command(app, "qn_snapshot", Json::object(), resolver);
  EXPECT_EQ(resolver->answers, 0);
  // One queued item and no answer yet: the resolver is answered only when the fake runs that work.
  EXPECT_EQ(app->deferred_count(), 1u);
  app->run_deferred();
  EXPECT_EQ(resolver->answers, 1);
  // The missing AppState is found by app_state_arg during extraction inside the task, not before
  // scheduling.
  EXPECT_EQ(resolver->err, "state not managed: AppState");
}

// With both states managed, the snapshot answers with a JSON object built by load_extended.
TEST(Dispatch, SnapshotAnswersTheDocument) {
  auto app = app_with_states();
  auto resolver = std::make_shared<RecordingResolver>();
  dispatch_command(app, "qn_snapshot", Json::object(), resolver);
  app->run_deferred();
  ASSERT_EQ(resolver->answers, 1);
  ASSERT_TRUE(resolver->ok.has_value()) << resolver->err.value_or("");
  EXPECT_TRUE(resolver->ok->is_object());
}

// Terminal commands run on the main thread, so each answers before dispatch_command returns and
// nothing is deferred. With no session opened, write and resize fail while close answers null. An
// extraction error such as rows 70000 is also answered at once.
TEST(Dispatch, TerminalCommandsAnswerBeforeReturning) {
  struct Case {
    std::string name;
    std::string args;
    std::optional<std::string> err;  // nullopt: answered null
  };
  const std::vector<Case> cases = {
      {"pty_write", R"({"data":[104,105]})", "no active terminal session"},
      {"pty_write", R"({"data":[]})", "no active terminal session"},
      {"pty_resize", R"({"rows":24,"cols":80})", "no active terminal session"},
      {"pty_resize", R"({"rows":70000,"cols":80})",
       "invalid args `rows` for command `pty_resize`: invalid value: integer `70000`, " + U16},
      {"pty_close", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto app = app_with_states();
    auto resolver = std::make_shared<RecordingResolver>();
    dispatch_command(app, c.name, Json::parse(c.args), resolver);
    // Zero deferred items confirms that MainThread commands bypass spawn, spawn_blocking and
    // spawn_urgent entirely.
    EXPECT_EQ(app->deferred_count(), 0u) << c.name;
    ASSERT_EQ(resolver->answers, 1) << c.name;
    if (c.err) {
      EXPECT_EQ(resolver->err, c.err) << c.name;
    } else {
      ASSERT_TRUE(resolver->ok.has_value()) << c.name << ": " << resolver->err.value_or("");
      // pty_close with no session is not an error; it answers JSON null.
      EXPECT_TRUE(resolver->ok->is_null());
    }
  }
}

// The page keeps a channel's callback until the channel is closed: a call that fails before a
// session takes its channel must close it.
TEST(Dispatch, AChannelOfACallThatFailsIsClosed) {
  struct Case {
    std::string args;
    std::string err;
  };
  // Both cases read channel 9 successfully and then fail on cols, so the channel leaves the
  // arguments without ever reaching pty_open.
  const std::vector<Case> cases = {
      {R"({"channel":{"__channel":9},"rows":1})", "command pty_open missing required key cols"},
      {R"({"channel":{"__channel":9},"rows":1,"cols":[]})",
       "invalid args `cols` for command `pty_open`: invalid type: an array, expected an integer from 0 to "
       "65535"},
  };
  for (const auto& c : cases) {
    auto app = app_with_states();
    auto resolver = std::make_shared<RecordingResolver>();
    dispatch_command(app, "pty_open", Json::parse(c.args), resolver);
    EXPECT_EQ(resolver->err, c.err) << c.args;
    // Exactly one close, of channel 9, whichever way cols failed.
    EXPECT_EQ(app->closed_channels(), std::vector<std::uint64_t>{9}) << c.args;
  }
}

// With the terminal state marked poisoned, write, resize and close all answer the same text even
// when their arguments are valid.
TEST(Dispatch, PoisonedTerminalRefusesEveryCommand) {
  auto app = app_with_states();
  app->managed.get<terminal::TerminalState>()->poisoned = true;
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"pty_write", R"({"data":[1]})"}, {"pty_resize", R"({"rows":1,"cols":1})"}, {"pty_close", "{}"}}) {
    auto resolver = std::make_shared<RecordingResolver>();
    dispatch_command(app, name, Json::parse(args), resolver);
    // The same fake app is reused across names, so the poisoned flag holds for each command in
    // turn.
    EXPECT_EQ(resolver->err, "terminal state poisoned") << name;
  }
}

// Calls the synchronous invoke directly with hand-built commands that take no arguments, so each
// result comes straight from the body.
TEST(Invoke, BodyFailuresBecomeTheCallsErrorText) {
  auto app = app_with_states();
  const Command throws{
      "t_throws", RunsOn::Task, {}, [](const shell::AppHandlePtr&, CommandArgs&) -> CommandResult {
        throw std::runtime_error("boom");
      }};
  // invoke catches the exception and turns it into a failed result; it never propagates out of the
  // call.
  auto r = invoke(throws, app, Json::object());
  ASSERT_FALSE(r.ok());
  // failed_text builds "command " + name + " failed: " + what(), so "boom" from t_throws becomes
  // "command t_throws failed: boom".
  EXPECT_EQ(r.error(), "command t_throws failed: boom");

  const Command body_error{
      "t_err", RunsOn::Task, {}, [](const shell::AppHandlePtr&, CommandArgs&) -> CommandResult {
        return quarnel_base::Err{std::string("task id required")};
      }};
  auto e = invoke(body_error, app, Json::object());
  ASSERT_FALSE(e.ok());
  // An error the body returns itself passes through unchanged, with no command-name prefix.
  EXPECT_EQ(e.error(), "task id required");

  // A text that is not valid UTF-8 cannot become JSON text: the serialiser's error is the answer.
  const Command bad_text{
      "t_bad", RunsOn::Task, {}, [](const shell::AppHandlePtr&, CommandArgs&) -> CommandResult {
        return Json{{"title", std::string("a\xff")}};
      }};
  // The body succeeds, and only check_serialisable's dump turns its answer into an error.
  auto b = invoke(bad_text, app, Json::object());
  ASSERT_FALSE(b.ok());
  // Only the mention of UTF-8 in the serialiser's message is checked, not its full wording.
  EXPECT_NE(b.error().find("UTF-8"), std::string::npos) << b.error();
}

}  // namespace
}  // namespace quarnel_desk::commands

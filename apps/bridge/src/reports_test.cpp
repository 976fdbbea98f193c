#include "bridge/src/reports.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge/src/testing/task_cases.hpp"
#include "bridge/src/testing/whole_records.hpp"
#include "platform/process.hpp"
#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/peak_memory.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-core/sources/tasks.hpp"

namespace quarnel_bridge::reports {
namespace {

namespace fs = std::filesystem;
using quarnel_base::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The bus log under the state root, holding these lines.
void write_log(const fs::path& root, const std::vector<std::string>& events) {
  std::string log;
  for (const auto& e : events) log += e + "\n";
  write(root / "bus" / "events.jsonl", log);
}

// A state root holding these task records (each named by its id) and these bus lines.
void fill(const fs::path& root, const std::vector<std::string>& records,
          const std::vector<std::string>& events) {
  fs::create_directories(root / "bus" / "tasks");
  for (const auto& r : records)
    write(root / "bus" / "tasks" / (Json::parse(r)["id"].get<std::string>() + ".json"), r);
  write_log(root, events);
}

TEST(VerifyMainlineTier, TheLadder) {
  const std::string done = R"({"id":"T1","main_line_id":"ML","status":"done","exit_code":0})";
  auto verdict = [](const std::string& kind, const std::string& by, const std::string& verdict,
                    const std::string& extra = "") {
    return R"({"kind":")" + kind + R"(","task_id":"T1","by":")" + by + R"(","verdict":")" + verdict + "\"" +
           extra + "}";
  };
  const std::string v1 = verdict("dual_review_verdict_1", "C2_Code_Reviewer_1", "pass");
  const std::string v2 = verdict("dual_review_verdict_2", "C2_Code_Reviewer_2", "PASS");
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> events;
    std::string tier;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases{
      {"claim only",
       {R"({"id":"T1","main_line_id":"ML","status":"queued"})"},
       {},
       "DECLARED_ONLY",
       {"T1: runtime footprint"}},
      {"claimed, no verdict; a failing verdict does not count",
       {R"({"id":"T1","mainLineId":"ML","status":"in_progress"})"},
       {verdict("task_finalized_review", "C2_Code_Reviewer_1", "revise")},
       "RUNTIME_OBSERVED",
       {"T1: passing review verdict"}},
      {"one reviewer", {done}, {v1}, "L1_PASS", {"T1: second independent reviewer"}},
      {"an architect and a reviewer are one independent reviewer",
       {done},
       {verdict("dual_review_verdict_1", "B2_Architect_1", "pass"),
        verdict("dual_review_verdict_2", "reviewer", "done")},
       "L1_PASS",
       {"T1: second independent reviewer"}},
      {"two reviewers, still in review",
       {R"({"id":"T1","main_line_id":"ML","status":"in_review"})"},
       {v1, v2},
       "L2_PASS",
       {"T1: status done", "T1: exit_code == 0"}},
      {"dual mode in the detail, a failed gate",
       {done},
       {R"({"kind":"dual_review_verdict_1","task_id":"T1","detail":{"verdict":"pass","review_mode":"dual"}})",
        R"({"kind":"gate_failed","task_id":"T1"})"},
       "L2_PASS",
       {"T1: no failed gate (1 gate_failed events)"}},
      {"gate passed", {done}, {v1, v2}, "FULL_GATE_PASS", {"T1: passing task_finalized_review verdict"}},
      {"finally reviewed",
       {done},
       {v1, verdict("task_finalized_review", "C2_Code_Reviewer_2", "done")},
       "CANONICAL_VERIFIED",
       {}},
      {"the weakest task holds the line; other lines and torn lines are ignored",
       {done, R"({"id":"T2","main_line_id":"ML","status":"open"})",
        R"({"id":"T3","main_line_id":"OTHER","status":"open"})"},
       {v1, v2, R"({"kind":"task_progress","task_id":"T3"})", R"({"kind":"dual_revi)"},
       "DECLARED_ONLY",
       {"T2: runtime footprint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fill(root.path(), c.records, c.events);
    auto r = verify_mainline_tier(root.path(), "ML");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["max_allowed_tier"], c.tier);
    EXPECT_EQ((*r)["missing_conditions"], Json(c.missing));
    EXPECT_TRUE((*r)["allowed_tier_explanation"].is_string());
  }
}

// Each task of the shared cases alone on its line: the report counts it at the tier that its
// record and its events earn, as the page's provisional tier of the same task does.
TEST(VerifyMainlineTier, EachTaskAtTheTierItsRecordAndEventsEarn) {
  const Json& cases = testing::task_cases("tiers");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::case_name(c, "task"));
    Json record = c.at("task");
    record["id"] = "T1";
    record["main_line_id"] = "ML";
    std::vector<std::string> events;
    for (Json event : c.at("events")) {
      event["task_id"] = "T1";
      events.push_back(event.dump());
    }
    TempDir root;
    fill(root.path(), {record.dump()}, events);
    auto r = verify_mainline_tier(root.path(), "ML");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["tasks"], 1);
    EXPECT_EQ((*r)["tasks_by_tier"][c.at("tier").get<std::string>()], 1) << (*r)["tasks_by_tier"].dump();
  }
}

// The report names its tiers as the page reads them.
TEST(VerifyMainlineTier, TheLadderIsThePages) {
  EXPECT_EQ(Json(std::vector<std::string>(std::begin(TIERS), std::end(TIERS))),
            testing::task_cases("ladder"));
}

// A bus log that grew by a vast hole, and one whose last line never ends: the report reads the
// lines around them in the memory of one line's cap (run in a child whose memory is capped, so
// a reader that holds the hole fails instead of taking the machine's memory).
TEST(VerifyMainlineTier, HolesAndEndlessLinesInTheLogCostOneLinesCap) {
  using namespace std::chrono_literals;
  const std::string done = R"({"id":"T1","main_line_id":"ML","status":"done","exit_code":0})";
  const std::string v1 =
      R"({"kind":"dual_review_verdict_1","task_id":"T1","by":"C2_Code_Reviewer_1","verdict":"pass"})";
  const std::string v2 =
      R"({"kind":"dual_review_verdict_2","task_id":"T1","by":"C2_Code_Reviewer_2","verdict":"pass"})";
  TempDir root;
  fill(root.path(), {done}, {v1});
  const fs::path log = root / "bus" / "events.jsonl";
  fs::resize_file(log, std::uint64_t{64} << 30);
  std::ofstream(log, std::ios::app) << "\n"
                                    << v2 << "\n{\"kind\":\"dual_review_verdict_1\",\"task_id\":\"T1\","
                                    << std::string(std::size_t{20} << 20, ' ');
  auto tier = quarnel_base::testing::run_in_child(60s, [&] {
    auto r = verify_mainline_tier(root.path(), "ML");
    return r ? (*r)["max_allowed_tier"].get<std::string>() : r.error();
  });
  ASSERT_TRUE(tier) << tier.error();
  EXPECT_EQ(*tier, "FULL_GATE_PASS");
}

// The program itself over a log whose last line of 96 MiB never ends: it holds no more of that
// line than one line's cap (16 MiB), so it grows by far less than the line beside the same
// report over an empty log. The bound of four caps leaves room for the buffers a growing line
// passes through and for the sanitizers' keeping of freed memory; the line is written a piece at
// a time, since this process's size counts in each run.
TEST(VerifyMainlineTier, TheProgramHoldsOneLinesCapOfALineThatNeverEnds) {
  TempDir root;
  fill(root.path(), {R"({"id":"T1","main_line_id":"ML","status":"done","exit_code":0})"}, {});
  const auto tier_report = [&] {
    return quarnel_base::testing::run_for_peak_memory(
        {QUARNEL_BRIDGE_BIN, "verify-mainline-tier", "ML"},
        {"QUARNEL_STATE_ROOT_OVERRIDE=" + root.path().string(), "QUARNEL_TEST_ALLOW_TMPDIR=1",
         "PROJECT_ROOT=" + root.path().string()});
  };
  const auto empty = tier_report();
  {
    std::ofstream log(root / "bus" / "events.jsonl", std::ios::binary);
    log << R"({"kind":"dual_review_verdict_1","task_id":"T1","note":")";
    const std::string mib(std::size_t{1} << 20, 'x');
    for (int i = 0; i < 96; ++i) log << mib;
  }
  const auto endless = tier_report();
  ASSERT_TRUE(empty && empty->ok && endless && endless->ok);
  EXPECT_LT(endless->peak_kib - empty->peak_kib, 64 * 1024)
      << "peak " << endless->peak_kib << " KiB against " << empty->peak_kib << " KiB";
}

TEST(VerifyMainlineTier, UnknownLineIsAnError) {
  TempDir root;
  fill(root.path(), {R"({"id":"T1","main_line_id":"ML","status":"open"})"}, {});
  auto r = verify_mainline_tier(root.path(), "ML-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown main line: ML-2 (no task record names it)");
  EXPECT_FALSE(verify_mainline_tier(root / "missing", "ML"));
}

TEST(GovernanceMetrics, CountsByStatusWithOrWithoutClosed) {
  TempDir root;
  fill(root.path(),
       {R"({"id":"a","status":"Done"})", R"({"id":"b","state":"open"})", R"({"id":"c","status":"cancelled"})",
        R"({"id":"d"})"},
       {});
  write(root / "bus" / "tasks" / "torn.json", "{\"id\":");
  EXPECT_EQ(
      governance_metrics(root.path(), true).dump(),
      R"J({"tasks_total":4,"open_total":2,"closed_total":2,"by_status":{"(none)":1,"cancelled":1,"done":1,"open":1},"unreadable_records":1})J");
  EXPECT_EQ(
      governance_metrics(root.path(), false).dump(),
      R"J({"tasks_total":2,"open_total":2,"closed_total":0,"by_status":{"(none)":1,"open":1},"unreadable_records":1})J");
}

TEST(QuotaBalance, EachRoleOnItsOwnBackendOrTheDefault) {
  TempDir project;
  write(project / ".quarnel" / "backend-policy.json", R"({"default_backend":"claude",
    "default_models":{"claude":"sonnet"},
    "agents":{"A2_COO":{"backend":"codex","models":{"codex":"gpt"}},"C1_Engineer_1":{"backend":"odd"}}})");
  auto r = quota_balance(project.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["agent_backends"].size(), 17u);
  EXPECT_EQ((*r)["agent_backends"]["A1_CEO"], "claude");
  EXPECT_EQ((*r)["agent_backends"]["A2_COO"], "codex");
  EXPECT_EQ((*r)["providers"]["codex"].dump(), R"({"roles":["A2_COO"],"models":["gpt"]})");
  EXPECT_EQ((*r)["providers"]["unknown"].dump(), R"({"roles":["C1_Engineer_1"],"models":[]})");
  EXPECT_EQ((*r)["providers"]["claude"]["models"], Json::parse(R"(["sonnet"])"));
  EXPECT_EQ((*r)["providers"]["kimi"]["roles"], Json::array());

  write(project / ".quarnel" / "backend-policy.json", "[1]");
  EXPECT_FALSE(quota_balance(project.path()));
  EXPECT_FALSE(quota_balance(project / "none"));
}

// Task records as agents and accidents leave them, each named by its file; the reports must
// read them as they did when every record was parsed whole.
void write_odd_records(const fs::path& root) {
  const fs::path dir = root / "bus" / "tasks";
  const auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::vector<std::pair<std::string, std::string>> records{
      {"a1.json", R"({"id":"T1","main_line_id":"ML","status":"done","exit_code":0})"},
      // The same id again: the first file by name is the task the bus events go to.
      {"b-dup.json", R"({"id":"T1","main_line_id":"ML","status":"open"})"},
      // Exit codes written every way, and the later paths when the first is not a whole number,
      // on a line whose tasks are all dual-reviewed: its report names each task whose exit code
      // does not read as 0.
      {"n1.json", R"({"id":"N1","mainLineId":"EXIT","status":"done","exit_code":0.0})"},
      {"n2.json", R"({"id":"N2","main_line_id":"EXIT","status":"done","exit_code":1e0})"},
      {"n3.json",
       R"({"id":"N3","main_line_id":"EXIT","status":"done","exit_code":"0","result":{"exit_code":0}})"},
      {"n4.json",
       R"({"id":"N4","main_line_id":"EXIT","status":"done","exit_code":18446744073709551615,"exitCode":-0})"},
      {"n5.json",
       R"({"id":"N5","main_line_id":"EXIT","status":"done","exit_code":99999999999999999999,"sessionResult":{"exitCode":2}})"},
      {"n6.json", R"({"id":"N6","main_line_id":"EXIT","status":"done","exit_code":-9223372036854775809})"},
      {"n7.json",
       R"({"id":"N7","main_line_id":"EXIT","status":"done","exit_code":0.5,"session_result":{"exit_code":true}})"},
      {"n8.json", R"({"id":"N8","main_line_id":"EXIT","status":"done","exit_code":1e300,"exitCode":[0]})"},
      {"n9.json", R"({"id":"N9","main_line_id":"EXIT","status":"done","exit_code":0,"exit_code":1})"},
      // Texts trimmed (Unicode blanks too), empty or of another type, escaped, repeated.
      {"s1.json", R"({"id":" S1 ","main_line_id":" ML ","status":"  Done  "})"},
      {"s2.json",
       R"({"id":"S2","main_line_id":{"x":"ML"},"mainLineId":"ML","status":"","state":"In_Review"})"},
      {"s3.json", R"({"id":"S3","gate_id":"ML","status":"\u00a0claimed\u2003","state":5})"},
      {"s4.json",
       "{\"id\":\"S4\",\"parentId\":\"ML\",\"status\":\"\xc2\xa0"
       "Cancelled\"}"},
      {"s5.json", R"({"id":"S\u0035","main_line_id":"M\u004c","status":"d\u006fne","exit_code":0})"},
      {"s6.json", R"({"task_id":"S6","id":"","main_line_id":"ML","status":7})"},
      {"s7.json", R"({"main_line_id":"ML","status":"superseded"})"},
      {"d1.json",
       R"({"id":"D1","main_line_id":"OTHER","main_line_id":"ML","status":"open","status":"claimed"})"},
      {"d2.json",
       R"({"id":"D2","main_line_id":"EXIT","status":"done","result":{"exit_code":1},"result":{"exit_code":0}})"},
      {"d3.json",
       R"({"id":"D3","main_line_id":"ML","main_line_id":null,"mainline_id":"ML2","status":"COMPLETED"})"},
      {"m1.json",
       R"({"id":"M1","main_line_id":"ML2","status":"in_progress","exit_code":0,"extra":{"deep":[1,{"a":[]}]}})"},
      {"m2.json", R"({"id":"M2","mainline_id":"ML2","state":"Working"})"},
      {"deep-ok.json", R"({"id":"P1","main_line_id":"ML2","status":"open","x":)" + nest(511) + "}"},
      {"deep-no.json", R"({"id":"P2","main_line_id":"ML2","status":"open","x":)" + nest(512) + "}"},
      // Not objects, not JSON, or outside the rule every reader of outside JSON applies.
      {"arr.json", R"([{"id":"X","main_line_id":"ML"}])"},
      {"num.json", "42"},
      {"str.json", R"("ML")"},
      {"null.json", "null"},
      {"torn.json", R"({"id":"X","main_line_id":)"},
      {"empty.json", ""},
      {"blank.json", " \n"},
      {"bom.json", "\xEF\xBB\xBF{\"id\":\"X\",\"main_line_id\":\"ML\"}"},
      {"nul.json", R"({"id":"X","main_line_id":"ML"})" + std::string(1, '\0')},
      {"bad-utf8.json", "{\"id\":\"X\xff\",\"main_line_id\":\"ML\"}"},
      {"surrogate.json", R"({"id":"X\udc00","main_line_id":"ML"})"},
      {"control.json", "{\"id\":\"X\x01\",\"main_line_id\":\"ML\"}"},
      {"trailing.json", R"({"id":"X","main_line_id":"ML"} x)"},
      {"huge-number.json", R"({"id":"X","main_line_id":"ML","n":1e400})"},
      // Not record names: never looked at.
      {".json", R"({"id":"X","main_line_id":"ML"})"},
      {"up.JSON", R"({"id":"X","main_line_id":"ML"})"},
      {"rec.json.tmp", R"({"id":"X","main_line_id":"ML"})"},
  };
  fs::create_directories(dir);
  for (const auto& [name, text] : records) std::ofstream(dir / name, std::ios::binary) << text;
  // Files that are not regular, or reached through a link, count as unreadable; a second name
  // of the same file is a record of its own.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink(dir / "a1.json", dir / "alias.json");
  fs::create_hard_link(dir / "m1.json", dir / "m1-again.json");
  std::vector<std::string> events{
      R"({"kind":"dual_review_verdict_1","task_id":"T1","by":"C2_Code_Reviewer_1","verdict":"pass"})",
      R"({"kind":"dual_review_verdict_2","task_id":"T1","by":"C2_Code_Reviewer_2","verdict":"pass"})",
      R"({"kind":"task_finalized_review","task_id":"N1","by":"C2_Code_Reviewer_1","verdict":"done","review_mode":"dual"})",
      R"({"kind":"gate_failed","task_id":"D2"})",
      R"({"kind":"task_progress","taskId":"M1"})",
      R"({"kind":"dual_review_verdict_1","task_id":"M2","detail":{"verdict":"PASS","reviewMode":"dual"}})",
  };
  for (const char* id : {"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8", "N9", "D2"})
    events.push_back(std::string(R"({"kind":"dual_review_verdict_1","task_id":")") + id +
                     R"(","by":"C2_Code_Reviewer_1","verdict":"pass","review_mode":"dual"})");
  write_log(root, events);
}

// What the reports printed over the odd records above before they read one record at a time.
constexpr const char* EXPECTED_GOVERNANCE_ALL =
    R"J({"tasks_total":25,"open_total":9,"closed_total":16,"by_status":{"(none)":1,"cancelled":1,"claimed":2,"completed":1,"done":13,"in_progress":2,"in_review":1,"open":2,"superseded":1,"working":1},"unreadable_records":19})J";
constexpr const char* EXPECTED_GOVERNANCE_OPEN =
    R"J({"tasks_total":9,"open_total":9,"closed_total":0,"by_status":{"(none)":1,"claimed":2,"in_progress":2,"in_review":1,"open":2,"working":1},"unreadable_records":19})J";
constexpr const char* EXPECTED_TIER_ML =
    R"J({"main_line_id":"ML","max_allowed_tier":"DECLARED_ONLY","allowed_tier_explanation":"10 tasks on ML: the line holds the tier of its weakest task, T1 at DECLARED_ONLY","missing_conditions":["T1: runtime footprint","S4: runtime footprint","S6: runtime footprint","unknown-task: runtime footprint"],"tasks":10,"tasks_by_tier":{"DECLARED_ONLY":4,"RUNTIME_OBSERVED":5,"L1_PASS":0,"L2_PASS":1,"FULL_GATE_PASS":0,"CANONICAL_VERIFIED":0}})J";
constexpr const char* EXPECTED_TIER_ML2 =
    R"J({"main_line_id":"ML2","max_allowed_tier":"DECLARED_ONLY","allowed_tier_explanation":"5 tasks on ML2: the line holds the tier of its weakest task, P1 at DECLARED_ONLY","missing_conditions":["P1: runtime footprint"],"tasks":5,"tasks_by_tier":{"DECLARED_ONLY":1,"RUNTIME_OBSERVED":3,"L1_PASS":0,"L2_PASS":1,"FULL_GATE_PASS":0,"CANONICAL_VERIFIED":0}})J";
constexpr const char* EXPECTED_TIER_EXIT =
    R"J({"main_line_id":"EXIT","max_allowed_tier":"L2_PASS","allowed_tier_explanation":"10 tasks on EXIT: every one dual-reviewed, but not every one has passed the gate","missing_conditions":["D2: no failed gate (1 gate_failed events)","N2: exit_code == 0","N5: exit_code == 0","N6: exit_code == 0","N7: exit_code == 0","N8: exit_code == 0","N9: exit_code == 0"],"tasks":10,"tasks_by_tier":{"DECLARED_ONLY":0,"RUNTIME_OBSERVED":0,"L1_PASS":0,"L2_PASS":10,"FULL_GATE_PASS":0,"CANONICAL_VERIFIED":0}})J";

// Each report over the state root against the same report over the records read whole.
void expect_reports_as_whole_documents(const fs::path& root, const std::vector<std::string>& lines) {
  const auto whole = testing::whole_records(root);
  for (bool closed : {true, false})
    EXPECT_EQ(governance_metrics(root, closed).dump(), governance_metrics(whole, closed).dump()) << closed;
  for (const auto& line : lines) {
    const auto streamed = verify_mainline_tier(root, line);
    const auto read_whole = verify_mainline_tier(whole, root, line);
    EXPECT_EQ(streamed ? streamed->dump() : streamed.error(),
              read_whole ? read_whole->dump() : read_whole.error())
        << line;
  }
}

// Odd records, then generated workspaces with and without them: the reports read one record at
// a time give what they gave when every record was parsed whole and held.
TEST(TaskReports, ReadOneAtATimeTheyAreWhatWholeDocumentsGave) {
  {
    SCOPED_TRACE("odd records");
    TempDir root;
    write_odd_records(root.path());
    expect_reports_as_whole_documents(root.path(), {"ML", "ML2", "EXIT", "OTHER", "NONE"});
    EXPECT_EQ(governance_metrics(root.path(), true).dump(), EXPECTED_GOVERNANCE_ALL);
    EXPECT_EQ(governance_metrics(root.path(), false).dump(), EXPECTED_GOVERNANCE_OPEN);
    for (const auto& [line, want] : {std::pair{"ML", EXPECTED_TIER_ML}, std::pair{"ML2", EXPECTED_TIER_ML2},
                                     std::pair{"EXIT", EXPECTED_TIER_EXIT}}) {
      const auto tier = verify_mainline_tier(root.path(), line);
      ASSERT_TRUE(tier) << line << ": " << tier.error();
      EXPECT_EQ(tier->dump(), want) << line;
    }
  }
  for (const char* seed : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("seed ") + seed);
    TempDir tmp;
    quarnel_platform::process::Spec spec;
    spec.argv = {WORKSPACE_SIM_BIN,
                 "--project",
                 (tmp / "project").string(),
                 "--state",
                 (tmp / "state").string(),
                 "--home",
                 (tmp / "home").string(),
                 "--tasks",
                 "400",
                 "--events",
                 "3000",
                 "--transcript-bytes",
                 "0",
                 "--seed",
                 seed,
                 "--now",
                 "1800000000"};
    spec.time_limit = std::chrono::seconds(60);
    auto sim = quarnel_platform::process::run(spec);
    ASSERT_TRUE(sim && sim->exit_code == 0) << (sim ? sim->err : sim.error());
    const std::vector<std::string> lines{"ML-001", "ML-002", "ML-003", "ML-004", "ML-005"};
    expect_reports_as_whole_documents(tmp / "state", lines);
    write_odd_records(tmp / "state");
    expect_reports_as_whole_documents(tmp / "state", lines);
  }
}

// A record that claims gigabytes is no record: it counts as unreadable at no more than the
// cost of its status, as the snapshot's task scan counts it (run in a child whose memory is
// capped, so a reading that takes it whole fails instead of taking the machine's memory).
TEST(TaskReports, ARecordPastTheTaskScansLimitIsUnreadable) {
  using namespace std::chrono_literals;
  TempDir root;
  fill(root.path(), {R"({"id":"T1","main_line_id":"ML","status":"done","exit_code":0})"}, {});
  const fs::path vast = root / "bus" / "tasks" / "vast.json";
  std::ofstream(vast) << R"({"id":"T2","main_line_id":"ML","status":"open","pad":")";
  fs::resize_file(vast, std::uint64_t{3} << 30);
  std::ofstream(vast, std::ios::app) << "\"}";
  // One at the limit is read.
  const fs::path limit = root / "bus" / "tasks" / "limit.json";
  const std::string head = R"({"id":"T3","main_line_id":"ML","status":"open","pad":")";
  std::ofstream(limit) << head
                       << std::string(quarnel_core::sources::tasks::MAX_RECORD_BYTES - head.size() - 2, ' ')
                       << "\"}";
  ASSERT_EQ(fs::file_size(limit), quarnel_core::sources::tasks::MAX_RECORD_BYTES);
  auto reports = quarnel_base::testing::run_in_child(60s, [&] {
    auto tier = verify_mainline_tier(root.path(), "ML");
    return governance_metrics(root.path(), true).dump() + " " +
           (tier ? (*tier)["tasks"].dump() + " " + (*tier)["max_allowed_tier"].get<std::string>()
                 : tier.error());
  });
  ASSERT_TRUE(reports) << reports.error();
  EXPECT_EQ(
      *reports,
      R"J({"tasks_total":2,"open_total":1,"closed_total":1,"by_status":{"done":1,"open":1},"unreadable_records":1} 2 DECLARED_ONLY)J");
}

}  // namespace
}  // namespace quarnel_bridge::reports

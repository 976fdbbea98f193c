#include "bridge/src/reports.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/peak_memory.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_bridge::reports {
namespace {

namespace fs = std::filesystem;
using quarnel_base::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A state root holding these task records (each named by its id) and these bus lines.
void fill(const fs::path& root, const std::vector<std::string>& records,
          const std::vector<std::string>& events) {
  fs::create_directories(root / "bus" / "tasks");
  for (const auto& r : records)
    write(root / "bus" / "tasks" / (Json::parse(r)["id"].get<std::string>() + ".json"), r);
  std::string log;
  for (const auto& e : events) log += e + "\n";
  write(root / "bus" / "events.jsonl", log);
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

}  // namespace
}  // namespace quarnel_bridge::reports

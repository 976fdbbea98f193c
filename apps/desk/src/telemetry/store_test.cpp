/*
 * Checks the store through its public calls against a temporary state root, and reads or damages
 * the file through a second raw connection to see exactly what was stored. Each test makes its own
 * TempStateRoot, so no two tests share a file. Fixed clocks from at() make the stored times and
 * the prune cutoffs exact. The cases cover property filtering, refusals that leave no file, the
 * 90-day prune, counting, the report text, time-ordered export, rows written by others, waiting on
 * a lock and files that cannot be opened.
 */
#include "desk/src/telemetry/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "desk/src/telemetry/test_util.hpp"

namespace quarnel_desk::telemetry {
namespace {

using testing::RawDb;
using testing::RawRow;
using testing::TempStateRoot;

// A Clock that always reads t, so the stored ts and the prune cutoff are known in advance.
Clock at(std::int64_t t) {
  return [t] { return t; };
}

// Turns a result into comparable text. A success reads "<succeeded>", which no expected prefix
// matches.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<succeeded>" : r.error();
}

// repeat("é", 150) is 150 characters but 300 bytes, which is what the character-cut case relies
// on.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Every case is recorded at time 1000 into one store. The raw rows are then compared, in insertion
// order, against the exact stored props text.
TEST(TelemetryRecord, StoresOnlyAllowedScalarPropertiesInTheirOrder) {
  struct Case {
    std::string event;
    Json props;
    std::string stored;
  };
  // 150 two-byte characters, then 50 ASCII ones. A cut by characters keeps 120 é; a cut by bytes
  // would keep only 60.
  const std::string long_text = repeat("é", 150) + repeat("x", 50);
  const std::vector<Case> cases = {
      {"panel_open", Json::parse(R"({"panel":{"nested":1},"other":3})"), "{}"},
      {"panel_open", Json::parse(R"({"other":3,"panel":"dock"})"), R"({"panel":"dock"})"},
      {"panel_open", Json::object(), "{}"},
      // Cut by characters, not bytes: 120 two-byte characters survive whole.
      {"cli_fallback",
       {{"command", long_text}, {"exit_code", 2}},
       Json{{"command", repeat("é", 120)}, {"exit_code", 2}}.dump()},
      {"cli_fallback", {{"command", repeat("x", 120)}}, Json{{"command", repeat("x", 120)}}.dump()},
      {"banner_shown", Json::parse(R"({"seen_ms":null,"band":true})"), R"({"seen_ms":null,"band":true})"},
      {"overclaim_block", Json::parse(R"({"actual":[1,2],"required":1.5})"), R"({"required":1.5})"},
      {"overclaim_override", Json::parse(R"({"required":"T3","actual":"T1","note":"x"})"),
       R"({"required":"T3","actual":"T1"})"},
      {"push_latency", Json::parse(R"({"ms":-3,"MS":4})"), R"({"ms":-3})"},
      {"session_duration", Json::parse(R"({"ms":18446744073709551615})"), R"({"ms":18446744073709551615})"},
      {"action_count", Json::parse(R"({"kind":""})"), R"({"kind":""})"},
      {"anomaly_view", Json::parse(R"({"panel":"x"})"), "{}"},
  };
  TempStateRoot root;
  for (const auto& c : cases) {
    auto r = record_event(c.event, c.props, at(1000));
    ASSERT_TRUE(r.ok()) << c.event << ": " << r.error();
  }
  // RawDb reads rows by rowid, which is insertion order here, so rows[i] belongs to cases[i].
  auto rows = RawDb(root.db_file()).rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i], (RawRow{1000, cases[i].event, cases[i].stored, 1})) << i;
  }
}

// Each refusal must come back with its exact text, and none of them may open the store.
TEST(TelemetryRecord, RefusesWithoutStoringAnything) {
  struct Case {
    std::string event;
    Json props;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The name is checked before the properties.
      {"Panel_open", Json::array(), "unknown telemetry event: Panel_open"},
      {"panel_open ", "text", "unknown telemetry event: panel_open "},
      {"panel_openx", Json::object(), "unknown telemetry event: panel_openx"},
      {"", Json::object(), "unknown telemetry event: "},
      {"panel_open", Json::array({1}), "telemetry props must be a JSON object"},
      {"panel_open", "panel", "telemetry props must be a JSON object"},
      {"panel_open", nullptr, "telemetry props must be a JSON object"},
      {"push_latency", 5, "telemetry props must be a JSON object"},
  };
  TempStateRoot root;
  for (const auto& c : cases) {
    auto r = record_event(c.event, c.props, at(1000));
    ASSERT_FALSE(r.ok()) << c.event;
    EXPECT_EQ(r.error(), c.error);
  }
  // Text that cannot become JSON (only reachable from inside the program) is an error too.
  auto bad = record_event("panel_open", {{"panel", "\xff"}}, at(1000));
  ASSERT_FALSE(bad.ok());
  // rfind(prefix, 0) == 0 checks that the error starts with the prefix. The rest is the JSON
  // library's own message.
  EXPECT_EQ(bad.error().rfind("serialize telemetry props: ", 0), 0u) << bad.error();
  // Every check runs before the store is opened, so after nine refused calls the file must still
  // not exist.
  EXPECT_FALSE(std::filesystem::exists(root.db_file()));
}

TEST(TelemetryRecord, PrunesRowsOlderThanNinetyDaysAfterEachInsert) {
  TempStateRoot root;
  // A start near 2e9 keeps every cutoff, now minus 7776000, positive.
  const std::int64_t t0 = 2'000'000'000;
  ASSERT_TRUE(record_event("push_latency", {{"ms", 1}}, at(t0)).ok());
  ASSERT_TRUE(record_event("push_latency", {{"ms", 2}}, at(t0 + 1)).ok());
  // Now is 90 days after the second row: it is exactly at the limit and stays.
  ASSERT_TRUE(record_event("push_latency", {{"ms", 3}}, at(t0 + 1 + TELEMETRY_RETENTION)).ok());
  // The third call prunes below t0 + 1. The row at t0 goes and the row at exactly t0 + 1 stays,
  // leaving two rows.
  auto rows = RawDb(root.db_file()).rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].props, R"({"ms":2})");
  EXPECT_EQ(rows[1].props, R"({"ms":3})");
  // Rows only leave when something is recorded.
  ASSERT_TRUE(report().ok());
  // report only reads, so nothing is pruned and two rows remain.
  EXPECT_EQ(RawDb(root.db_file()).rows().size(), 2u);
  // A clock before the epoch reads 0 and prunes nothing of the past.
  ASSERT_TRUE(record_event("push_latency", {{"ms", 4}}, at(0)).ok());
  // With now at 0 the cutoff is -7776000, below every stored ts, so all three rows stay.
  EXPECT_EQ(RawDb(root.db_file()).rows().size(), 3u);
}

TEST(TelemetryRecord, UsesTheWallClockWhenNoneIsGiven) {
  TempStateRoot root;
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(record_event("panel_open", {{"panel", "dock"}}).ok());
  auto rows = RawDb(root.db_file()).rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].ts, before);
  // A minute of slack covers a slow machine; the store reads the clock in whole seconds.
  EXPECT_LE(rows[0].ts, before + 60);
}

TEST(TelemetryRead, AggregateCountsPerEventFromAStartTime) {
  TempStateRoot root;
  for (std::int64_t t : {100, 200, 300}) ASSERT_TRUE(record_event("panel_open", Json::object(), at(t)).ok());
  ASSERT_TRUE(record_event("push_latency", Json::object(), at(150)).ok());
  auto all = aggregate(std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(
      all->dump(),
      R"({"advisory":true,"note":"advisory — not acceptance","schema_version":1,"window_since_ts":null,)"
      R"("total":4,"by_event":{"panel_open":3,"push_latency":1}})");
  // ts >= 200 keeps the rows at 200 and 300, so the start is included. push_latency at 150 drops
  // out, and by_event has only panel_open.
  auto since = aggregate(200);
  ASSERT_TRUE(since.ok()) << since.error();
  EXPECT_EQ((*since)["window_since_ts"], 200);
  EXPECT_EQ((*since)["total"], 2);
  EXPECT_EQ((*since)["by_event"].dump(), R"({"panel_open":2})");
}

TEST(TelemetryRead, ReportOnAMissingStoreCreatesAnEmptyOne) {
  TempStateRoot root;
  auto r = report();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "advisory — not acceptance\n"
            "Tessaline telemetry (UX tuning only — not acceptance evidence).\n"
            "db: " +
                root.db_file().string() +
                "\n"
                "schema_version: 1\n"
                "total events: 0\n"
                "(no events recorded)\n");
  // The report created the store file on the way, and a second report on that file must read the
  // same.
  EXPECT_TRUE(std::filesystem::is_regular_file(root.db_file()));
  auto again = report();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
}

TEST(TelemetryRead, ReportListsEachEventWithItsCount) {
  TempStateRoot root;
  ASSERT_TRUE(record_event("push_latency", {{"ms", 5}}, at(10)).ok());
  ASSERT_TRUE(record_event("panel_open", {{"panel", "dock"}}, at(20)).ok());
  ASSERT_TRUE(record_event("push_latency", {{"ms", 7}}, at(30)).ok());
  auto r = report();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string header =
      "advisory — not acceptance\n"
      "Tessaline telemetry (UX tuning only — not acceptance evidence).\n"
      "db: " +
      root.db_file().string() + "\nschema_version: 1\ntotal events: 3\nby event:\n";
  ASSERT_EQ(r->substr(0, header.size()), header);
  // The groups come in the order the counting query yields them.
  const std::string rest = r->substr(header.size());
  // Either order is accepted, because the counting query groups without ORDER BY.
  EXPECT_TRUE(rest == "  panel_open: 1\n  push_latency: 2\n" ||
              rest == "  push_latency: 2\n  panel_open: 1\n")
      << rest;
}

TEST(TelemetryRead, ExportIsEveryRowInTimeOrder) {
  TempStateRoot root;
  // Before anything is recorded, the export is the empty string with no line feed.
  auto empty = export_jsonl();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(record_event("push_latency", {{"ms", 3}}, at(300)).ok());
  // Recorded out of time order (300, 100, 200), so the expected order can only come from sorting
  // by ts.
  ASSERT_TRUE(record_event("panel_open", {{"panel", "dock"}}, at(100)).ok());
  ASSERT_TRUE(record_event("banner_shown", {{"band", "red"}, {"seen_ms", nullptr}}, at(200)).ok());
  auto r = export_jsonl();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            R"({"ts":100,"event":"panel_open","props":{"panel":"dock"},"schema_version":1})"
            "\n"
            R"({"ts":200,"event":"banner_shown","props":{"band":"red","seen_ms":null},"schema_version":1})"
            "\n"
            R"({"ts":300,"event":"push_latency","props":{"ms":3},"schema_version":1})");
}

// The export leaves such a row out and says why; the count cannot leave a group out, so it fails.
TEST(TelemetryRead, RowsWrittenByOthersThatCannotBeReadAreSkippedOrFailTheCount) {
  struct Case {
    std::string insert;
    std::string export_error, aggregate_error;  // prefixes; empty: that read succeeds
    // By default the bad row sits at ts 1, between the good rows at 0 and 2, which makes it second
    // in time order.
    std::string row = "row 2";                  // its place in time order, between two good rows
  };
  // 100 nested arrays: valid JSON, but deeper than the 64 levels the store reads back.
  const std::string deep = repeat("[", 100) + repeat("]", 100);
  const std::vector<Case> cases = {
      {"(1, 'panel_open', 'not json', 1)", "parse stored props: ", ""},
      {"(1, 'panel_open', '" + deep + "', 1)", "parse stored props: nested deeper than", ""},
      // Text sorts after every number.
      {"('soon', 'panel_open', '{}', 1)", "read export row: column ts is not an integer", "", "row 3"},
      {"(1, 'panel_open', '{}', 1.5)", "read export row: column schema_version is not an integer", ""},
      {"(1, x'ff', '{}', 1)", "read export row: column event is not text",
       "read aggregate row: column event is not text"},
      {"(1, CAST(x'ff' AS TEXT), '{}', 1)", "read export row: column event is not valid UTF-8",
       "read aggregate row: column event is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempStateRoot root;
    ASSERT_TRUE(record_event("push_latency", {{"ms", 1}}, at(0)).ok());
    // Inserted through the raw connection, bypassing record_event's filter, as another writer
    // could.
    RawDb(root.db_file()).exec("INSERT INTO events VALUES " + c.insert);
    ASSERT_TRUE(record_event("push_latency", {{"ms", 2}}, at(2)).ok());
    std::vector<std::string> skipped;
    auto exported = export_jsonl([&](const std::string& why) { skipped.push_back(why); });
    ASSERT_TRUE(exported.ok()) << c.insert << ": " << exported.error();
    EXPECT_EQ(*exported, R"({"ts":0,"event":"push_latency","props":{"ms":1},"schema_version":1})"
                         "\n"
                         R"({"ts":2,"event":"push_latency","props":{"ms":2},"schema_version":1})")
        << c.insert;
    ASSERT_EQ(skipped.size(), 1u) << c.insert;
    // Only the start of the reason is fixed, for example "row 2: parse stored props: " followed by
    // the parser's message.
    EXPECT_EQ(skipped[0].rfind(c.row + ": " + c.export_error, 0), 0u) << skipped[0];
    // The count reads only the event column and the counts, so damage in ts, props or
    // schema_version leaves it working.
    auto counted = aggregate(std::nullopt);
    if (c.aggregate_error.empty()) {
      EXPECT_TRUE(counted.ok()) << c.insert << ": " << counted.error();
    } else {
      ASSERT_FALSE(counted.ok()) << c.insert;
      EXPECT_EQ(counted.error().rfind(c.aggregate_error, 0), 0u) << counted.error();
    }
  }
}

TEST(TelemetryStore, WaitsForADatabaseLockedByAnotherConnection) {
  TempStateRoot root;
  // The raw connection creates the table first, so the store's schema step meets an existing
  // table.
  RawDb other(root.db_file());
  // Holds the write lock until COMMIT, so record_event's schema step and insert must wait on it.
  other.exec("BEGIN EXCLUSIVE");
  auto pending =
      std::async(std::launch::async, [] { return record_event("panel_open", Json::object(), at(5)); });
  // Without waiting on the lock the call would already have failed with "database is locked".
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  other.exec("COMMIT");
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_TRUE(r.ok()) << r.error();
  // Read through the other connection, the row is there once the waiting call has finished.
  EXPECT_EQ(other.rows().size(), 1u);
}

TEST(TelemetryStore, EveryOperationFailsWhereTheFileCannotBeOpened) {
  struct Case {
    std::string name;
    std::function<void(TempStateRoot&)> arrange;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"a folder in place of the database",
       [](TempStateRoot& r) { std::filesystem::create_directory(r.db_file()); }, "open telemetry db: "},
      {"a state root that does not exist",
       [](TempStateRoot& r) { r.env().set("QUARNEL_STATE_ROOT_OVERRIDE", (r.path() / "absent").string()); },
       "open telemetry db: "},
      {"a state root that is refused",
       [](TempStateRoot& r) { r.env().set("QUARNEL_STATE_ROOT_OVERRIDE", "/"); }, "Invalid state root: "},
      {"a file that is not a database",
       [](TempStateRoot& r) {
         // Plain text with no database header: opening it succeeds, and the first statement, the
         // schema, fails.
         std::FILE* f = std::fopen(r.db_file().c_str(), "w");
         std::fputs(repeat("not a database ", 200).c_str(), f);
         std::fclose(f);
       },
       "create telemetry schema: "},
  };
  for (const auto& c : cases) {
    TempStateRoot root;
    c.arrange(root);
    // All four public operations meet the same broken store; report reaches it through aggregate
    // first.
    const std::vector<std::string> errors = {error_of(record_event("panel_open", Json::object(), at(1))),
                                             error_of(aggregate(std::nullopt)), error_of(report()),
                                             error_of(export_jsonl())};
    for (const auto& e : errors) EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.name << ": " << e;
    // The same cause gives the same text whichever operation meets it.
    EXPECT_EQ(errors[0], errors[3]) << c.name;
  }
}

}  // namespace
}  // namespace quarnel_desk::telemetry

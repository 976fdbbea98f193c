// The command-line mode as the process runs it: through the entry point, on a real store.
#include "desk/src/telemetry/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "desk/src/entry.hpp"
#include "desk/src/telemetry/store.hpp"
#include "desk/src/telemetry/test_util.hpp"

namespace quarnel_desk::telemetry {
namespace {

using testing::RawDb;
using testing::TempStateRoot;

struct Ran {
  int status = -1;
  bool desktop_started = false;
  std::string out, err;
};

// As in a real start, argv[0] is the program name; the runner only records that it was reached, so
// a desktop start would show up as desktop_started.
Ran run_process(std::vector<std::string> args) {
  args.insert(args.begin(), "quarnel-desk");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.status =
      quarnel_desk::main(static_cast<int>(args.size()), argv.data(), [&](shell::Builder, shell::AppConfig) {
        r.desktop_started = true;
        return quarnel_base::Done{};
      });
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// The exact stderr line for a first argument other than report or export, or for none at all.
const std::string USAGE = "usage: quarnel-desk telemetry <report|export [--jsonl]>\n";

// The whole stdout of report on a store with no events, naming this root's database file.
std::string empty_report(const TempStateRoot& root) {
  return "advisory — not acceptance\n"
         "Tessaline telemetry (UX tuning only — not acceptance evidence).\n"
         "db: " +
         root.db_file().string() + "\nschema_version: 1\ntotal events: 0\n(no events recorded)\n";
}

TEST(TelemetryCli, AnswersOnItsStreamsWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // "REPORT" stands for the empty store's report
  };
  // Only the word after telemetry picks the mode, and it must match exactly; later words are
  // ignored, so report with extra words still reports and export --csv still exports.
  const std::vector<Case> cases = {
      {{"telemetry"}, 2, "", USAGE},
      {{"telemetry", "Report"}, 2, "", USAGE},
      {{"telemetry", "--jsonl", "export"}, 2, "", USAGE},
      {{"telemetry", ""}, 2, "", USAGE},
      {{"telemetry", "report"}, 0, "REPORT", ""},
      {{"telemetry", "report", "--jsonl", "x"}, 0, "REPORT", ""},
      // No rows: one empty line.
      {{"telemetry", "export"}, 0, "\n", ""},
      {{"telemetry", "export", "--jsonl"}, 0, "\n", ""},
      {{"telemetry", "export", "--csv"}, 0, "\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh state root per case, so no case sees another's store.
    TempStateRoot root;
    auto r = run_process(c.args);
    const std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_FALSE(r.desktop_started) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out == "REPORT" ? empty_report(root) : c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(TelemetryCli, ExportPrintsRecordedRowsInTimeOrder) {
  TempStateRoot root;
  // Recorded out of time order, so the export has to sort them.
  const std::vector<std::int64_t> times = {50, 10, 30};
  // The clock lambda returns t, so each row's ts equals its ms.
  for (auto t : times) ASSERT_TRUE(record_event("push_latency", {{"ms", t}}, [t] { return t; }).ok());
  auto r = run_process({"telemetry", "export"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ts":10,"event":"push_latency","props":{"ms":10},"schema_version":1})"
                   "\n"
                   R"({"ts":30,"event":"push_latency","props":{"ms":30},"schema_version":1})"
                   "\n"
                   R"({"ts":50,"event":"push_latency","props":{"ms":50},"schema_version":1})"
                   "\n");
  auto rep = run_process({"telemetry", "report"});
  EXPECT_EQ(rep.status, 0) << rep.err;
  // The report counts the same three rows by event name.
  EXPECT_NE(rep.out.find("total events: 3\nby event:\n  push_latency: 3\n"), std::string::npos) << rep.out;
}

TEST(TelemetryCli, ExportSkipsARowItCannotReadAndSaysSo) {
  TempStateRoot root;
  ASSERT_TRUE(record_event("push_latency", {{"ms", 1}}, [] { return std::int64_t{1}; }).ok());
  // Bypasses record_event to store a row whose props are not JSON, at ts 2.
  RawDb(root.db_file()).exec("INSERT INTO events VALUES (2, 'panel_open', 'not json', 1)");
  auto r = run_process({"telemetry", "export"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ts":1,"event":"push_latency","props":{"ms":1},"schema_version":1})"
                   "\n");
  // Only the prefix is fixed; the parse error's own text after it is not checked.
  EXPECT_EQ(r.err.rfind("telemetry export skipped row 2: parse stored props: ", 0), 0u) << r.err;
  // One line in all: the single bad row is reported once and nothing else goes to stderr.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(TelemetryCli, FailuresGoToStandardErrorWithStatusOne) {
  for (const std::string mode : {"report", "export"}) {
    {
      TempStateRoot root;
      // A directory where the database file belongs makes opening it fail.
      std::filesystem::create_directory(root.db_file());
      auto r = run_process({"telemetry", mode});
      EXPECT_EQ(r.status, 1) << mode;
      EXPECT_EQ(r.out, "") << mode;
      EXPECT_EQ(r.err, "telemetry " + mode + " failed: open telemetry db: unable to open database file\n")
          << mode;
    }
    {
      TempStateRoot root;
      // /tmp as the state root override is rejected, so each mode fails before writing any output.
      root.env().set("QUARNEL_STATE_ROOT_OVERRIDE", "/tmp");
      auto r = run_process({"telemetry", mode});
      EXPECT_EQ(r.status, 1) << mode;
      EXPECT_EQ(r.out, "") << mode;
      // The reason after "Invalid state root" is left unchecked.
      EXPECT_EQ(r.err.rfind("telemetry " + mode + " failed: Invalid state root: ", 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace quarnel_desk::telemetry

/*
 * Checks the status-line source piece by piece: parse_int's accepted and rejected forms,
 * parse_entries' handling of lines, quotes and repeats, build's default document and its handling
 * of times, flags, counters, models and pid_status, and load against a temporary state root set
 * through environment variables. The load cases that could hang or exhaust memory run in a child
 * process under a time limit.
 */
#include "quarnel-core/sources/statusline.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::sources::statusline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_base::testing::child_output;
using quarnel_base::testing::run_in_child;

// A fixed clock, so stale_seconds is exact in each case.
constexpr std::int64_t NOW = 1714557600;

// The first agent with this short code, or a null Json when none has it.
Json agent(const Json& doc, const char* code) {
  for (const auto& a : doc["agents"]) {
    if (a["short"] == code) return a;
  }
  return nullptr;
}

// Leading spaces, decimals, exponents and a value one past INT64_MAX all give 0, as does a sign
// with no digits.
TEST(StatuslineParseInt, SignedDigitsThatFitOrZero) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"4.2", 0},
      {"abc", 0},
      {"1e3", 0},
      {" 1", 0},
      {"\xd9\xa3", 0},  // an Arabic-Indic digit is not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.want) << c.text;
}

TEST(StatuslineEntries, LinesKeysQuotesAndRepeats) {
  // Covers trimmed CRLF lines, lines without '=', the absence of comment syntax, each quote shape,
  // an empty key and value, a value holding '=', a repeated key and a last line with no newline.
  const auto e = parse_entries(
      "  a = 1  \r\n"
      "no equals here\n"
      "#c=comment is a key\n"
      "q1=\"quoted\"\n"
      "q2='single'\n"
      "q3=\"''\"\n"
      "q4='mixed\"\n"
      "q5=\"\"\n"
      "q6=\"\n"
      "q7=\"a\"b\"\n"
      "=empty key\n"
      "empty=\n"
      "eq=a=b\n"
      "done=1\n"
      "done=7\n"
      "\xe2\x80\x83spaced\xe2\x80\x83=\xe2\x80\x83v\xe2\x80\x83\n"
      "last=unterminated");
  // q4 keeps both quotes because its ends differ, q6 is one character so nothing is stripped, and
  // q7 loses only its outer pair.
  const std::unordered_map<std::string, std::string> want{
      {"a", "1"},
      {"#c", "comment is a key"},
      {"q1", "quoted"},
      {"q2", "single"},
      {"q3", "''"},
      {"q4", "'mixed\""},
      {"q5", ""},
      {"q6", "\""},
      {"q7", "a\"b"},
      {"", "empty key"},
      {"empty", ""},
      {"eq", "a=b"},
      {"done", "7"},
      {"spaced", "v"},
      {"last", "unterminated"},
  };
  EXPECT_EQ(e, want);
}

TEST(StatuslineBuild, EmptyCacheGivesTheDefaultDocument) {
  const Json doc = build("", NOW);
  // Comparing the dump's prefix checks both the default values and the key order, through the
  // first agent.
  const std::string head =
      R"({"ts":0,"stale_seconds":-1,"manager_alive":false,"uptime_sec":0,"uptime_fmt":"-",)"
      R"("header":{"done":0,"total":0,"active":0,"pct":0,"bcu":0,"bto":0,"cl":0,"cx_u":0},)"
      R"("queue":{"qr_pending":0,"qr_clarify":0,"gate_blocked":0,"fix_active":0,"blocked_total":0},)"
      R"("agents":[{"short":"CEO","full":"A1_CEO","alive":false,"model":""},)";
  EXPECT_EQ(doc.dump().substr(0, head.size()), head);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "stale_seconds", "manager_alive", "uptime_sec",
                                            "uptime_fmt", "header", "queue", "agents", "groups"}));
  // One entry per roster role, seventeen in all, none alive and with no model when the cache is
  // empty.
  ASSERT_EQ(doc["agents"].size(), 17u);
  for (const auto& a : doc["agents"]) {
    EXPECT_EQ(a["alive"], false);
    EXPECT_EQ(a["model"], "");
  }
  EXPECT_EQ(doc["agents"][16].dump(),
            R"({"short":"D31","full":"D3_Fact_Director_1","alive":false,"model":""})");
  EXPECT_EQ(
      doc["groups"].dump(),
      R"([["Management",["CEO","COO","CAO","CQO","CTO","CHR"]],["Design",["B11","B21","B22"]],)"
      R"(["Execution",["C11","C12","C13"]],["Review",["C21","C22"]],["Validation",["D11","D21","D31"]]])");
}

// ts=-5 is kept as ts but, being below 1, gives -1; ts=1 gives NOW - 1; a ts ahead of NOW clamps
// to 0. Trimming and either quote style still make the flag true, while 11 and true do not.
TEST(StatuslineBuild, TimesAndFlags) {
  struct Case {
    const char* text;
    std::int64_t ts, stale;
    bool alive;
  } cases[] = {
      {"ts=1714557500", 1714557500, 100, false},
      {"ts=1714557700", 1714557700, 0, false},  // in the future
      {"ts=-5", -5, -1, false},
      {"ts=abc", 0, -1, false},
      {"ts=1", 1, NOW - 1, false},
      {"manager_alive=\"1\"", 0, -1, true},
      {"manager_alive='1'", 0, -1, true},
      {"manager_alive=true", 0, -1, false},
      {"manager_alive=11", 0, -1, false},
      {"manager_alive= 1 ", 0, -1, true},
  };
  for (const auto& c : cases) {
    const Json doc = build(c.text, NOW);
    EXPECT_EQ(doc["ts"], c.ts) << c.text;
    EXPECT_EQ(doc["stale_seconds"], c.stale) << c.text;
    EXPECT_EQ(doc["manager_alive"], c.alive) << c.text;
  }
}

TEST(StatuslineBuild, CountersUptimeAgentsAndModels) {
  // Each line tests one rule: spaces around '=' and a plus sign (pct 42), the last repeat winning
  // (done 7), a decimal (bto 0), a negative count kept (-2), and a two-byte pid_status leaving
  // only the first role alive.
  const Json doc = build(
      "uptime_sec=3725\n"
      "pct = +42\n"
      "done=1\ndone=7\n"
      "bto=4.2\n"
      "blocked_total=3\nqr_pending=-2\n"
      "pid_status=10\n"
      "model_map=CEO:opus|A1_CEO:haiku|B11 : "
      "sonnet|junk|C11:|A3_CAO:gpt|CAO:|C12:a|C12:b||B2_Architect_1:x:y\n",
      NOW);
  EXPECT_EQ(doc["uptime_sec"], 3725);
  EXPECT_EQ(doc["uptime_fmt"], "1h02m");
  EXPECT_EQ(doc["header"]["pct"], 42);
  EXPECT_EQ(doc["header"]["done"], 7);
  EXPECT_EQ(doc["header"]["bto"], 0);
  EXPECT_EQ(doc["queue"]["blocked_total"], 3);
  EXPECT_EQ(doc["queue"]["qr_pending"], -2);
  EXPECT_EQ(agent(doc, "CEO")["alive"], true);
  EXPECT_EQ(agent(doc, "COO")["alive"], false);
  int alive = 0;
  for (const auto& a : doc["agents"]) alive += a["alive"].get<bool>();
  EXPECT_EQ(alive, 1);
  // CEO takes its short-code model over its role id's; spaces around the colon are trimmed; junk
  // has no colon; C11 and CAO get empty models, CAO's empty short-code entry outranking its role
  // id's; C12 keeps its last value; B21 gets x:y through its role id; COO has no entry.
  struct Want {
    const char* code;
    const char* model;
  } models[] = {{"CEO", "opus"}, {"B11", "sonnet"}, {"C11", ""}, {"CAO", ""},
                {"C12", "b"},    {"B21", "x:y"},    {"COO", ""}};
  for (const auto& m : models) EXPECT_EQ(agent(doc, m.code)["model"], m.model) << m.code;
}

TEST(StatuslineBuild, PidStatusIsReadByteByByte) {
  // Twenty-one bytes for seventeen roles: 'x' reads as not alive, and the trailing 0000 lies past
  // the roster and is ignored.
  const Json doc = build("pid_status=01x1" + std::string(13, '1') + "0000", NOW);
  std::string got;
  for (const auto& a : doc["agents"]) got += a["alive"].get<bool>() ? '1' : '0';
  EXPECT_EQ(got, "01011111111111111");
}

// Points the state root at a fresh temporary folder with an empty lifecycle subfolder for each
// test.
class StatuslineLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "lifecycle");
    env_.set("QUARNEL_STATE_ROOT_OVERRIDE", root_.string());
    env_.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  }
  fs::path cache_file() const { return root_ / "lifecycle" / ".statusline-cache"; }
  quarnel_base::testing::TempDir tmp_{"statusline-test"};
  quarnel_base::testing::ScopedEnv env_;
  // Declared after tmp_, so the temporary folder exists before its path is taken.
  fs::path root_ = tmp_.path();
};

TEST_F(StatuslineLoad, ReadsTheCacheUnderTheStateRoot) {
  // ts=100 is far behind the real clock that load uses, so the staleness is positive.
  std::ofstream(cache_file()) << "ts=100\nmanager_alive=1\n";
  const Json doc = load("ignored");
  EXPECT_EQ(doc["ts"], 100);
  EXPECT_EQ(doc["manager_alive"], true);
  EXPECT_GT(doc["stale_seconds"].get<std::int64_t>(), 0);
  // A file at its size limit is still read (its tail of zeros is one line without "=").
  fs::resize_file(cache_file(), MAX_FILE_BYTES);
  EXPECT_EQ(load("ignored")["ts"], 100);
}

// The cases run in order on one fixture, each starting from what the one before left, so the later
// ones remove the path first; the folder case makes a directory where no file exists yet.
TEST_F(StatuslineLoad, UnreadableCacheIsAnErrorObjectAlone) {
  const std::string path = cache_file().string();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"missing", [] {}, "cache not found: " + path + " (No such file or directory)"},
      {"folder", [&] { fs::create_directory(cache_file()); },
       "cache not found: " + path + " (Is a directory)"},
      {"not utf-8",
       [&] {
         fs::remove(cache_file());
         std::ofstream(cache_file()) << "ts=1\n\xff\n";
       },
       "cache not found: " + path + " (invalid UTF-8)"},
      {"past its size limit",
       [&] {
         fs::remove(cache_file());
         std::ofstream(cache_file()) << "ts=1\n";
         fs::resize_file(cache_file(), MAX_FILE_BYTES + 1);
       },
       "cache not found: " + path + " (File too large)"},
      // These two used to wait in open() for ever and to read until memory ran out, so each
      // load runs in a child with a time limit.
      {"FIFO",
       [&] {
         fs::remove(cache_file());
         ASSERT_EQ(::mkfifo(cache_file().c_str(), 0600), 0);
       },
       "cache not found: " + path + " (Operation not supported)"},
      {"link to a device",
       [&] {
         fs::remove(cache_file());
         fs::create_symlink("/dev/zero", cache_file());
       },
       "cache not found: " + path + " (Operation not supported)"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // The whole dump is compared, so the error object must hold nothing but "error".
    EXPECT_EQ(child_output(run_in_child(20s, [] { return load("ignored").dump(); })),
              (Json{{"error", c.want}}).dump())
        << c.what;
  }
}

TEST_F(StatuslineLoad, UnresolvableStateRootIsAnErrorObject) {
  // State path resolution rejects a bare /tmp/ root; only the message's prefix is checked, since
  // rfind at position 0 is a starts-with test.
  env_.set("QUARNEL_STATE_ROOT_OVERRIDE", "/tmp/");
  const Json doc = load("ignored");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["error"].get<std::string>().rfind("state path resolution failed: Invalid state root: ", 0),
            0u)
      << doc.dump();
}

}  // namespace
}  // namespace quarnel_core::sources::statusline

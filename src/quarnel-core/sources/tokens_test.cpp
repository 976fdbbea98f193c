#include "quarnel-core/sources/tokens.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/iso_time.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

#include "quarnel-base/time.hpp"
#include "quarnel-core/log_activity.hpp"
#include "quarnel-core/roster.hpp"

namespace quarnel_core::sources::tokens {
namespace {

namespace fs = std::filesystem;
using quarnel_base::testing::iso_utc;
using quarnel_base::testing::TempDir;

// 2024-05-01T10:00:00Z.
constexpr std::int64_t NOW = 1714557600;
using Pair = std::pair<std::int64_t, std::int64_t>;

// One transcript line of an assistant response, as the agents' program writes it.
std::string reply(std::int64_t t, std::int64_t in, std::int64_t out, std::string_view id = "",
                  std::string_view request = "", std::string_view model = "claude-sonnet-4-5") {
  Json msg = {{"role", "assistant"}, {"model", model}};
  if (!id.empty()) msg["id"] = id;
  msg["content"] = Json::array({{{"type", "text"}, {"text", "done"}}});
  msg["usage"] = {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", 900}};
  Json line = {{"parentUuid", "p-1"}, {"message", msg}};
  if (!request.empty()) line["requestId"] = request;
  line["type"] = "assistant";
  line["timestamp"] = iso_utc(t);
  return line.dump();
}

std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void set_mtime(const fs::path& p, std::int64_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class TokensDir : public ::testing::Test {
 protected:
  TokensDir() {
    fs::create_directories(state_ / "signals");
    fs::create_directories(state_ / "logs");
    fs::create_directories(project_);
    transcripts_ = log_activity::transcripts_dir(home_, project_);
    fs::create_directories(transcripts_);
    places_.signals = state_ / "signals";
    places_.transcripts = transcripts_;
    places_.logs = state_ / "logs";
  }

  void session(std::string_view role, std::string_view id, std::string_view suffix = ".session_id") const {
    write_file(state_ / "signals" / (std::string(role) + std::string(suffix)), id);
  }
  // The role's transcript under a session id of its own.
  void transcript(std::string_view role, std::string_view text) const {
    const std::string id = "s-" + std::string(role).substr(0, 2) + std::to_string(role.size());
    session(role, id);
    write_file(transcripts_ / (id + ".jsonl"), text);
  }
  void log(std::string_view name, std::string_view text, std::int64_t age = 0) const {
    const fs::path p = state_ / "logs" / std::string(name);
    write_file(p, text);
    set_mtime(p, NOW - age);
  }

  // Both ways of scanning must agree; the kept states are checked against a plain read.
  Json scan(std::int64_t now = NOW) const {
    Json full = scan_uncached(places_, now);
    EXPECT_EQ(scan_at(places_, now), full);
    return full;
  }

  TempDir tmp_{"tokens-test"};
  fs::path state_ = tmp_ / "state";
  fs::path home_ = tmp_ / "home";
  fs::path project_ = tmp_ / "my_project";
  fs::path transcripts_;
  Places places_;
};

Pair pair_of(const Json& result, const char* window, const char* provider) {
  const Json& p = result.at(window).at(provider);
  return {p["input"].get<std::int64_t>(), p["output"].get<std::int64_t>()};
}

std::optional<std::int64_t> role_of(const Json& result, const char* window, const char* key) {
  if (!result.at(window).contains(key)) return std::nullopt;
  return result.at(window).at(key).get<std::int64_t>();
}

TEST(ClassifyModel, FirstGroupWithASubstringWins) {
  struct Case {
    const char* model;
    std::optional<std::string_view> want;
  } cases[] = {
      {"claude-opus-4-1", "claude"},
      {"Sonnet-4.5", "claude"},
      {"HAIKU", "claude"},
      {"gpt-5-codex", "codex"},
      {"o3-mini", "codex"},
      {"moonshot-v1-128k", "kimi"},
      {"kimi-latest", "kimi"},
      {"qwen-k2", "kimi"},
      {"GLM-4.6", "glm"},
      {"deepseek-chat", "deepseek"},
      {"MiniMax-M2", "minimax"},
      {"llama-3.1", std::nullopt},
      {"", std::nullopt},
      {"deepseek-o1", "codex"},
      {"gpt-in-claude-clothing", "claude"},
      {"minimax-o4-preview", "codex"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_model(c.model), c.want) << c.model;
}

TEST_F(TokensDir, NoInputIsTheZeroShape) {
  const Json r = scan();
  EXPECT_EQ(r, empty_result());
  ASSERT_EQ(r.size(), 5u);
  const char* keys[] = {"by_provider_30m", "by_provider_8h", "by_role_30m", "by_role_8h", "any_found"};
  std::size_t i = 0;
  for (const auto& [k, v] : r.items()) EXPECT_EQ(k, keys[i++]);
  for (const char* w : {"by_provider_30m", "by_provider_8h"}) {
    ASSERT_EQ(r[w].size(), 6u);
    for (const auto& p : roster::PROVIDERS) EXPECT_EQ(pair_of(r, w, std::string(p.name).c_str()), Pair(0, 0));
  }
  EXPECT_EQ(r["by_role_30m"], Json::object());
  EXPECT_EQ(r["by_role_8h"], Json::object());
  EXPECT_EQ(r["any_found"], false);
}

TEST_F(TokensDir, TranscriptLines) {
  const std::int64_t t = NOW - 60;
  // A line of the given type and message, dated t.
  const auto line = [&](std::string_view type, const Json& message, std::string stamp = "") {
    return Json{{"type", type}, {"message", message}, {"timestamp", stamp.empty() ? iso_utc(t) : stamp}}
        .dump();
  };
  const Json usage3 = {{"output_tokens", 3}};
  // Lines longer than one read of the file (a tool's output, an image) are read whole.
  std::string long_reply = reply(t, 5, 7);
  long_reply.replace(long_reply.find("\"done\""), 6, "\"" + std::string(3 << 20, 'x') + "\"");
  // What CEO's lines add up to in each window: claude's (input, output), and output under CEO;
  // none when no line counts there.
  const std::optional<Pair> none;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Pair> in30, in8;
  } cases[] = {
      {"inside both windows", lines({reply(t, 5, 7)}), Pair{5, 7}, Pair{5, 7}},
      {"exactly 30 minutes old", lines({reply(NOW - 1800, 5, 7)}), Pair{5, 7}, Pair{5, 7}},
      {"a second older than 30 minutes", lines({reply(NOW - 1801, 5, 7)}), none, Pair{5, 7}},
      {"exactly 8 hours old", lines({reply(NOW - 28800, 5, 7)}), none, Pair{5, 7}},
      {"a second older than 8 hours", lines({reply(NOW - 28801, 5, 7)}), none, none},
      {"dated in the future", lines({reply(NOW + 3600, 5, 7)}), Pair{5, 7}, Pair{5, 7}},
      {"one response written as three lines",
       lines({reply(t, 5, 7, "m1", "r1"), reply(t, 5, 7, "m1", "r1"), reply(t, 5, 7, "m1", "r1")}),
       Pair{5, 7}, Pair{5, 7}},
      {"a repeated message id without request id", lines({reply(t, 5, 7, "m1"), reply(t, 5, 7, "m1")}),
       Pair{5, 7}, Pair{5, 7}},
      {"one message id under two requests", lines({reply(t, 5, 7, "m1", "r1"), reply(t, 5, 7, "m1", "r2")}),
       Pair{10, 14}, Pair{10, 14}},
      {"a repeat further down",
       lines({reply(t, 5, 7, "m1", "r1"), reply(t, 1, 1, "m2", "r2"), reply(t, 5, 7, "m1", "r1")}),
       Pair{6, 8}, Pair{6, 8}},
      {"lines without a message id", lines({reply(t, 5, 7), reply(t, 5, 7)}), Pair{10, 14}, Pair{10, 14}},
      {"a message role other than assistant",
       lines({line("assistant", {{"role", "user"}, {"model", "claude"}, {"usage", usage3}})}), none, none},
      {"a message without usage", lines({line("assistant", {{"role", "assistant"}, {"model", "claude"}})}),
       none, none},
      {"a line of another type",
       lines({line("user", {{"role", "assistant"}, {"model", "claude"}, {"usage", usage3}})}), none, none},
      {"a model of no provider", lines({reply(t, 5, 7, "", "", "llama-3")}), none, none},
      {"a timestamp that does not parse",
       lines({line("assistant", {{"role", "assistant"}, {"model", "claude"}, {"usage", usage3}}, "soon")}),
       none, none},
      {"counts that are no signed 64-bit integer",
       lines({line("assistant",
                   {{"role", "assistant"},
                    {"model", "opus"},
                    {"usage", {{"input_tokens", 1.5}, {"output_tokens", 18446744073709551615u}}}})}),
       Pair{0, 0}, Pair{0, 0}},
      {"negative counts", lines({reply(t, -3, -4), reply(t, 10, 10)}), Pair{7, 6}, Pair{7, 6}},
      {"CRLF line ends", reply(t, 5, 7) + "\r\n" + reply(t, 1, 1) + "\r\n", Pair{6, 8}, Pair{6, 8}},
      {"a usage key spelt with an escape",
       lines(
           {R"({"type":"assistant","message":{"role":"assistant","model":"haiku","\u0075sage":{"output_tokens":3}},"timestamp":")" +
            iso_utc(t) + "\"}"}),
       Pair{0, 3}, Pair{0, 3}},
      {"a repeated key keeps its last value",
       lines(
           {R"({"type":"user","message":{"role":"assistant","model":"opus","usage":{"output_tokens":3}},"type":"assistant","timestamp":")" +
            iso_utc(t) + "\"}"}),
       Pair{0, 3}, Pair{0, 3}},
      {"text after the object", lines({reply(t, 5, 7) + " x"}), none, none},
      {"a byte-order mark", lines({"\xEF\xBB\xBF" + reply(t, 5, 7)}), none, none},
      {"lines longer than one read", lines({long_reply, long_reply.substr(0, 2 << 20), reply(t, 1, 1)}),
       Pair{6, 8}, Pair{6, 8}},
      {"a line cut short", lines({reply(t, 5, 7).substr(0, 90), reply(t, 1, 1)}), Pair{1, 1}, Pair{1, 1}},
      {"an unterminated last line waits", lines({reply(t, 1, 1)}) + reply(t, 5, 7), Pair{1, 1}, Pair{1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcript("A1_CEO", c.text);
    const Json r = scan();
    EXPECT_EQ(pair_of(r, "by_provider_30m", "claude"), c.in30.value_or(Pair{0, 0}));
    EXPECT_EQ(pair_of(r, "by_provider_8h", "claude"), c.in8.value_or(Pair{0, 0}));
    const auto output = [](const std::optional<Pair>& p) {
      return p ? std::optional(p->second) : std::nullopt;
    };
    EXPECT_EQ(role_of(r, "by_role_30m", "CEO"), output(c.in30));
    EXPECT_EQ(role_of(r, "by_role_8h", "CEO"), output(c.in8));
    EXPECT_EQ(r["any_found"], c.in8.has_value());
  }
}

TEST_F(TokensDir, TranscriptsAreFoundThroughTheRoleSessionId) {
  const std::int64_t t = NOW - 60;
  // The continue id wins; an id that is not letters, digits and "-" falls back to the
  // .session_id file; without either the role has no transcript.
  session("A1_CEO", " ceo-2 \n", ".continue_session_id");
  session("A1_CEO", "ceo-1");
  session("A2_COO", "coo_bad", ".continue_session_id");
  session("A2_COO", "coo-1");
  session("A3_CAO", "cao/../x");
  write_file(transcripts_ / "ceo-1.jsonl", lines({reply(t, 1, 100)}));
  write_file(transcripts_ / "ceo-2.jsonl", lines({reply(t, 1, 2)}));
  write_file(transcripts_ / "coo-1.jsonl", lines({reply(t, 1, 3, "", "", "gpt-5")}));
  write_file(transcripts_ / "coo_bad.jsonl", lines({reply(t, 1, 100)}));
  Json r = scan();
  EXPECT_EQ(r["by_role_8h"], (Json{{"CEO", 2}, {"COO", 3}}));
  EXPECT_EQ(pair_of(r, "by_provider_8h", "claude"), Pair(1, 2));
  EXPECT_EQ(pair_of(r, "by_provider_8h", "codex"), Pair(1, 3));

  // Without HOME no transcript is read.
  places_.transcripts.reset();
  r = scan();
  EXPECT_EQ(r, empty_result());
}

TEST_F(TokensDir, ARepeatInAnotherTranscriptCountsForTheFirstRoleOnly) {
  const std::int64_t t = NOW - 60;
  transcript("A1_CEO", lines({reply(t, 1, 5, "msg_1", "req_1")}));
  transcript("A2_COO", lines({reply(t, 1, 5, "msg_1", "req_1"), reply(t, 1, 2, "msg_2", "req_2")}));
  Json r = scan();
  EXPECT_EQ(r["by_role_8h"], (Json{{"CEO", 5}, {"COO", 2}}));
  EXPECT_EQ(pair_of(r, "by_provider_8h", "claude"), Pair(2, 7));

  // Two roles on one session read the same file: its keyed lines count once, the others twice.
  session("B1_PM_1", "shared");
  session("C1_Engineer_1", "shared");
  write_file(transcripts_ / "shared.jsonl", lines({reply(t, 1, 3, "msg_3", "req_3"), reply(t, 1, 1)}));
  r = scan();
  EXPECT_EQ(r["by_role_8h"], (Json{{"CEO", 5}, {"COO", 2}, {"B11", 4}, {"C11", 1}}));
  EXPECT_EQ(pair_of(r, "by_provider_8h", "claude"), Pair(5, 12));
}

TEST_F(TokensDir, CodexLogs) {
  const std::string block =
      "[2024-05-01T09:00:00Z] codex exec --task T-1\nexec: cargo test\ntokens used\n1,234\n";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::int64_t age;
    std::int64_t out30, out8;
    const char* role;  // nullptr: no role entry
  } cases[] = {
      {"a count after tokens used", "C1_Engineer_1-codex.log", block, 60, 1234, 1234, "C11"},
      {"blocks add up", "C1_Engineer_1-codex.log", "tokens used\n10\nnoise\n  tokens used \t\n 2 000 \n", 60,
       2010, 2010, "C11"},
      {"tokens used twice", "C1_Engineer_1-codex.log", "tokens used\ntokens used\n99\n", 60, 0, 0, nullptr},
      {"a final tokens used", "C1_Engineer_1-codex.log", "tokens used\n", 60, 0, 0, nullptr},
      {"a line that is not text before the count", "C1_Engineer_1-codex.log", "tokens used\n\xff\xfe\n42\n",
       60, 42, 42, "C11"},
      {"a count too big", "C1_Engineer_1-codex.log", "tokens used\n99999999999999999999\ntokens used\n5\n",
       60, 5, 5, "C11"},
      {"an unterminated count waits", "C1_Engineer_1-codex.log", "tokens used\n77", 60, 0, 0, nullptr},
      {"modified 2 hours ago", "C1_Engineer_1-codex.log", block, 7200, 0, 1234, "C11"},
      {"modified exactly 8 hours ago", "C1_Engineer_1-codex.log", block, 28800, 0, 1234, "C11"},
      {"modified 9 hours ago", "C1_Engineer_1-codex.log", block, 9 * 3600, 0, 0, nullptr},
      {"a word that is no role", "helper-codex.log", block, 60, 1234, 1234, "helper"},
      {"an older name", "Engineer-2-codex.log", block, 60, 1234, 1234, "C12"},
      {"the suffix twice", "A1_CEO-codex.log-codex.log", block, 60, 1234, 1234, "CEO"},
      {"only the suffix", "-codex.log", block, 60, 1234, 1234, ""},
      {"another name", "C1_Engineer_1.log", block, 60, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_ / "logs");
    fs::create_directories(state_ / "logs");
    log(c.file, c.text, c.age);
    const Json r = scan();
    EXPECT_EQ(pair_of(r, "by_provider_30m", "codex"), Pair(0, c.out30));
    EXPECT_EQ(pair_of(r, "by_provider_8h", "codex"), Pair(0, c.out8));
    EXPECT_EQ(r["by_role_8h"], (c.role ? Json{{c.role, c.out8}} : Json::object()));
    EXPECT_EQ(r["by_role_30m"], (c.role && c.out30 ? Json{{c.role, c.out30}} : Json::object()));
    EXPECT_EQ(r["any_found"], c.role != nullptr);
  }
}

TEST_F(TokensDir, RolesUnderOneShortCodeAddUp) {
  transcript("A1_CEO", lines({reply(NOW - 60, 1, 5)}));
  log("CEO-codex.log", "tokens used\n7\n", 60);  // a short code is no role name, so it stays as written
  log("engineer-1-codex.log", "tokens used\n3\n", 60);
  log("C1_Engineer_1-codex.log", "tokens used\n4\n", 60);
  const Json r = scan();
  EXPECT_EQ(r["by_role_8h"], (Json{{"CEO", 12}, {"C11", 7}}));
  EXPECT_EQ(pair_of(r, "by_provider_8h", "codex"), Pair(0, 14));
}

TEST_F(TokensDir, UsageLogsOnlyWhenNothingElseWasFound) {
  const std::string usage =
      "[2023-01-01T00:00:00Z] usage "
      R"({"_kind":"usage","model":"gpt-5","usage":{"input_tokens":10,"output_tokens":3}})"
      "\n";
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* provider;
    Pair p8;
    bool any;
  } cases[] = {
      {"a year-old usage line", [&] { log("agent.log", usage, 365 * 86400); }, "codex", {10, 3}, true},
      {"the model inside the usage",
       [&] {
         log("agent.log", R"({"_kind":"usage","usage":{"model":"glm-4","input_tokens":2,"output_tokens":1}})"
                          "\n");
       },
       "glm",
       {2, 1},
       true},
      {"a model that is no string",
       [&] {
         log("agent.log", R"({"_kind":"usage","model":7,"usage":{"model":"deepseek","output_tokens":1}})"
                          "\n");
       },
       "deepseek",
       {0, 1},
       true},
      {"a marker whose JSON does not parse",
       [&] { log("agent.log", "x {\"_kind\":\"usage\", broken\n"); },
       "codex",
       {0, 0},
       true},
      {"a model of no provider",
       [&] {
         log("agent.log", R"({"_kind":"usage","model":"llama","usage":{"output_tokens":1}})"
                          "\n");
       },
       "codex",
       {0, 0},
       true},
      {"no marker",
       [&] {
         log("agent.log", R"({"_kind":"usage2","model":"gpt","usage":{"output_tokens":1}})"
                          "\n");
       },
       "codex",
       {0, 0},
       false},
      {"a usage line in a codex log without a count",
       [&] { log("X-codex.log", usage); },
       "codex",
       {10, 3},
       true},
      {"a file that is no log", [&] { log("agent.txt", usage), log(".log", usage); }, "codex", {0, 0}, false},
      {"a transcript line counted",
       [&] {
         log("agent.log", usage);
         transcript("A1_CEO", lines({reply(NOW - 60, 1, 1)}));
       },
       "codex",
       {0, 0},
       true},
      {"a codex total",
       [&] {
         log("agent.log", usage);
         log("X-codex.log", "tokens used\n5\n", 60);
       },
       "codex",
       {0, 5},
       true},
      {"a transcript with old lines only",
       [&] {
         log("agent.log", usage);
         transcript("A1_CEO", lines({reply(NOW - 9 * 3600, 1, 1)}));
       },
       "codex",
       {10, 3},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"logs", "signals"}) {
      fs::remove_all(state_ / dir);
      fs::create_directories(state_ / dir);
    }
    c.setup();
    const Json r = scan();
    EXPECT_EQ(pair_of(r, "by_provider_8h", c.provider), c.p8);
    EXPECT_EQ(r["any_found"], c.any);
  }
  // The fallback adds to the 8-hour providers only.
  fs::remove_all(state_ / "signals");
  log("agent.log", usage);
  const Json r = scan();
  EXPECT_EQ(pair_of(r, "by_provider_30m", "codex"), Pair(0, 0));
  EXPECT_EQ(r["by_role_8h"], Json::object());
  EXPECT_EQ(r["by_role_30m"], Json::object());
}

TEST_F(TokensDir, FilesThatAreNotRegularAreNotRead) {
  // A FIFO would hold open() for ever and a device would be read without end, so the scan runs
  // in a child with a time limit.
  session("A1_CEO", "fifo");
  ASSERT_EQ(::mkfifo((transcripts_ / "fifo.jsonl").c_str(), 0600), 0);
  session("A2_COO", "zero");
  fs::create_symlink("/dev/zero", transcripts_ / "zero.jsonl");
  transcript("A3_CAO", lines({reply(NOW - 60, 1, 4)}));
  ASSERT_EQ(::mkfifo((state_ / "logs" / "Q-codex.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", state_ / "logs" / "R-codex.log");
  auto got = quarnel_base::testing::run_in_child(std::chrono::seconds(20), [&] {
    return scan_at(places_, NOW)["by_role_8h"].dump() + scan_uncached(places_, NOW)["by_role_8h"].dump();
  });
  EXPECT_EQ(quarnel_base::testing::child_output(got), R"({"CAO":4}{"CAO":4})");
}

TEST_F(TokensDir, PublicEntryResolvesTheStateRootAndHome) {
  quarnel_base::testing::ScopedEnv env;
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", state_.string());
  env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  env.set("HOME", home_.string());
  transcript("A1_CEO", lines({reply(quarnel_base::now_unix_secs() - 60, 1, 2)}));
  EXPECT_EQ(session_jsonl_for_role(project_, "A1_CEO"), transcripts_ / "s-A16.jsonl");
  EXPECT_EQ(session_jsonl_for_role(project_, "A2_COO"), std::nullopt);
  EXPECT_EQ(tokens::scan(project_)["by_role_30m"], (Json{{"CEO", 2}}));

  // Without a state root the logs come from the project's own folder, and no transcript is read.
  fs::create_directories(project_ / ".quarnel" / "logs");
  write_file(project_ / ".quarnel" / "logs" / "Z-codex.log", "tokens used\n9\n");
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", "/");
  EXPECT_EQ(tokens::scan(project_)["by_role_8h"], (Json{{"Z", 9}}));
}

TEST_F(TokensDir, KeptRecordsLeaveWithTheWindow) {
  transcript("A1_CEO", lines({reply(NOW - 60, 1, 2, "m1"), reply(NOW - 7200, 1, 2, "m2")}));
  scan();
  EXPECT_EQ(remembered_records(), 2u);
  // Ten hours on, both lines are out of the window and nothing of them is kept.
  EXPECT_EQ(scan(NOW + 10 * 3600), empty_result());
  EXPECT_EQ(remembered_records(), 0u);
  // The clock going back brings them in again.
  EXPECT_EQ(role_of(scan(), "by_role_8h", "CEO"), 4);
  // A transcript no longer met is forgotten.
  fs::remove_all(state_ / "signals");
  scan();
  EXPECT_EQ(remembered_records(), 0u);
}

TEST_F(TokensDir, ChangesToAKeptFileAreSeen) {
  const fs::path file = transcripts_ / "s-A16.jsonl";
  const std::string a = reply(NOW - 60, 1, 2, "msg_a") + "\n";
  const std::string b = reply(NOW - 60, 1, 3, "msg_b") + "\n";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::int64_t want;  // CEO's 8-hour output after the change
  } cases[] = {
      {"lines appended", [&] { std::ofstream(file, std::ios::app) << b; }, 5},
      {"a torn line completed",
       [&] {
         std::ofstream(file, std::ios::app) << b.substr(0, 40);
         EXPECT_EQ(role_of(scan(), "by_role_8h", "CEO"), 2);
         std::ofstream(file, std::ios::app) << b.substr(40);
       },
       5},
      {"rewritten in place, same size and time",
       [&] {
         struct stat st;
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         std::string same = a;
         same.replace(same.find("\"output_tokens\":2"), 17, "\"output_tokens\":7");
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << same;
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       7},
      {"replaced by a longer file",
       [&] {
         write_file(fs::path(file) += ".tmp", b + b + a);
         fs::rename(fs::path(file) += ".tmp", file);
       },
       5},
      {"cut to nothing and written again longer",
       [&] {
         fs::resize_file(file, 0);
         std::ofstream(file, std::ios::app) << b << reply(NOW - 60, 1, 4, "msg_c") << "\n";
       },
       7},
      {"cut short", [&] { fs::resize_file(file, a.size() - 3); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcript("A1_CEO", a);
    ASSERT_EQ(role_of(scan(), "by_role_8h", "CEO"), 2);
    c.change();
    EXPECT_EQ(role_of(scan(), "by_role_8h", "CEO").value_or(0), c.want);
  }
}

TEST_F(TokensDir, ConcurrentScansShareTheKeptStates) {
  // The shared cache and every watcher push scan at once, with clocks a second apart, while the
  // agents write; the kept states are shared between them and must stay whole.
  for (const char* role : {"A1_CEO", "A2_COO", "B1_PM_1"}) transcript(role, lines({reply(NOW - 60, 1, 1)}));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      const fs::path p = transcripts_ / (i % 3 == 0   ? "s-A16.jsonl"
                                         : i % 3 == 1 ? "s-A26.jsonl"
                                                      : "s-B17.jsonl");
      std::ofstream(p, std::ios::app) << reply(NOW - i, 1, 2, "m" + std::to_string(i)) << "\n";
    }
    writing = false;
  });
  std::vector<std::thread> scanners;
  std::atomic<int> answers{0};
  for (int k = 0; k < 4; ++k) {
    scanners.emplace_back([&, k] {
      for (int i = 0; i < 40 || writing; ++i) {
        if (scan_at(places_, NOW + k)["any_found"] == true) ++answers;
        if (i > 2000) break;
      }
    });
  }
  writer.join();
  for (auto& t : scanners) t.join();
  EXPECT_GE(answers.load(), 160);
  EXPECT_EQ(scan_at(places_, NOW), scan_uncached(places_, NOW));
  EXPECT_EQ(role_of(scan_uncached(places_, NOW), "by_role_8h", "CEO"), 1 + 2 * 100);
}

// Random changes to a workspace (appends, duplicated response lines, torn last lines,
// replacements, truncations, removals, session switches, codex logs and their times, usage
// logs, a clock that moves both ways), with the kept states checked against a plain full read
// after each few.
class TokensModel : public TokensDir {
 protected:
  std::string pick(std::initializer_list<const char*> xs) {
    auto it = xs.begin();
    std::advance(it, static_cast<long>(rng_() % xs.size()));
    return *it;
  }
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // A time near one of the window edges, or anywhere in the last nine hours.
  std::int64_t some_time() {
    switch (rng_() % 4) {
      case 0:
        return now_ - 1800 + range(-2, 2);
      case 1:
        return now_ - 28800 + range(-2, 2);
      default:
        return now_ - range(-120, 9 * 3600);
    }
  }
  std::string transcript_line() {
    const std::int64_t t = some_time();
    const std::string model =
        pick({"claude-sonnet", "gpt-5", "kimi-k2", "glm-4", "deepseek", "minimax", "llama"});
    const std::int64_t in = range(-5, 2000), out = range(-5, 900);
    switch (rng_() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string id = "msg_" + std::to_string(serial_++);
        const std::string req = rng_() % 3 ? "req_" + std::to_string(serial_) : "";
        keys_.emplace_back(id, req);
        return reply(t, in, out, id, req, model);
      }
      case 4:
      case 5: {
        if (keys_.empty()) return reply(t, in, out, "", "", model);
        // A later line of a response already written, here or in another transcript.
        const auto& [id, req] = keys_[keys_.size() - 1 - rng_() % std::min<std::size_t>(keys_.size(), 6)];
        return reply(rng_() % 2 ? t : some_time(), in, out, id, req, model);
      }
      case 6:
        return reply(t, in, out, "", "", model) + " " + std::to_string(serial_++);
      case 7:
        return R"({"type":"user","message":{"role":"user","content":"go )" + std::to_string(serial_++) +
               R"("},"timestamp":")" + iso_utc(t) + "\"}";
      case 8:
        return "not json " + std::to_string(serial_++);
      default:
        return reply(t, in, out, "", "", model);
    }
  }
  std::string codex_text() {
    std::string s = "[run " + std::to_string(serial_++) + "]\n";
    switch (rng_() % 4) {
      case 0:
        return s + "tokens used\n" + std::to_string(range(1, 99)) + "," + std::to_string(range(100, 999)) +
               "\n";
      case 1:
        return s + "tokens used\ntokens used\n" + std::to_string(range(1, 99)) + "\n";
      case 2:
        return s + "tokens used\n";
      default:
        return s + std::to_string(range(1, 500)) + "\n";
    }
  }
  std::string usage_text() {
    return "[" + std::to_string(serial_++) + "] {\"_kind\":\"usage\",\"model\":\"" +
           pick({"gpt", "glm", "x"}) + "\",\"usage\":{\"input_tokens\":" + std::to_string(range(-3, 50)) +
           ",\"output_tokens\":" + std::to_string(range(0, 50)) + "}}\n";
  }

  // Appends whole lines, finishing a torn one first, and sometimes leaves a torn one.
  void append(const fs::path& p, const std::function<std::string()>& make) {
    std::string text = torn_[p.string()];
    torn_.erase(p.string());
    for (std::int64_t n = range(1, 4); n > 0; --n) text += make();
    if (!text.empty() && text.back() != '\n') text += "\n";
    if (rng_() % 4 == 0) {
      std::string more = make();
      const std::size_t cut = static_cast<std::size_t>(range(1, static_cast<std::int64_t>(more.size()) - 1));
      text += more.substr(0, cut);
      torn_[p.string()] = more.substr(cut);
    }
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
  }
  fs::path transcript_of(std::size_t role) const { return transcripts_ / (sessions_[role] + ".jsonl"); }
  fs::path codex_log(std::size_t i) const {
    return state_ / "logs" / (i ? "B1_PM_1-codex.log" : "C1_Engineer_1-codex.log");
  }

  void step() {
    const std::size_t role = rng_() % ROLES.size();
    const int op = static_cast<int>(rng_() % 100);
    if (op < 30) {
      append(transcript_of(role), [&] { return transcript_line() + "\n"; });
    } else if (op < 42) {
      const fs::path p = codex_log(rng_() % 2);
      append(p, [&] { return codex_text(); });
      set_mtime(p, now_ - range(0, 10 * 3600));
    } else if (op < 47) {
      append(state_ / "logs" / "agent.log", [&] { return usage_text(); });
    } else if (op < 53) {
      const fs::path p = transcript_of(role);
      std::string text;
      for (std::int64_t n = range(0, 6); n > 0; --n) text += transcript_line() + "\n";
      write_file(fs::path(p) += ".tmp", text);
      fs::rename(fs::path(p) += ".tmp", p);
      torn_.erase(p.string());
    } else if (op < 58) {
      const fs::path p = rng_() % 3 ? transcript_of(role) : codex_log(rng_() % 2);
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      if (!ec && size > 0)
        fs::resize_file(p, static_cast<std::uintmax_t>(range(0, static_cast<std::int64_t>(size) - 1)));
      torn_.erase(p.string());
    } else if (op < 68) {
      now_ += range(1, 1800);
    } else if (op < 72) {
      now_ -= range(1, 600);
    } else if (op < 74) {
      now_ += range(8 * 3600, 10 * 3600);
    } else if (op < 76) {
      now_ -= range(3600, 9 * 3600);
    } else if (op < 84) {
      sessions_[role] = pick({"s-0", "s-1", "s-2", "s-3", "s-4"});
      session(ROLES[role], sessions_[role]);
    } else if (op < 90) {
      const fs::path p = codex_log(rng_() % 2);
      if (fs::exists(p)) set_mtime(p, now_ - range(0, 10 * 3600));
    } else if (op < 94) {
      const fs::path p = rng_() % 2 ? transcript_of(role) : state_ / "logs" / "agent.log";
      fs::remove(p);
      torn_.erase(p.string());
    }
  }

  static constexpr std::array<std::string_view, 3> ROLES{"A1_CEO", "A2_COO", "C1_Engineer_1"};
  std::mt19937_64 rng_;
  std::int64_t now_ = NOW;
  std::int64_t serial_ = 0;
  std::vector<std::pair<std::string, std::string>> keys_;
  std::vector<std::string> sessions_{"s-0", "s-1", "s-2"};
  std::unordered_map<std::string, std::string> torn_;
};

TEST_F(TokensModel, KeptStatesGiveTheAnswerOfAFullRead) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    rng_.seed(seed);
    for (std::size_t i = 0; i < ROLES.size(); ++i) session(ROLES[i], sessions_[i]);
    int counted = 0;
    for (int i = 0; i < 300; ++i) {
      // Several changes between two scans: a file cut short and grown again, or removed and
      // made anew (perhaps on the same inode), must not pass for a file that only grew.
      for (std::int64_t n = range(1, 3); n > 0; --n) step();
      const Json full = scan_uncached(places_, now_);
      ASSERT_EQ(scan_at(places_, now_), full) << "seed " << seed << ", step " << i;
      counted += full["any_found"] == true;
    }
    // The run went through the windows, not only past them.
    EXPECT_GT(counted, 100) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quarnel_core::sources::tokens

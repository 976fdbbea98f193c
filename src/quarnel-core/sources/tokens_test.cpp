#include "quarnel-core/sources/tokens.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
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

// `line` with its first `from` replaced by `to`.
std::string broken(std::string line, std::string_view from, std::string_view to) {
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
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
      {"an unterminated last line counts", lines({reply(t, 1, 1)}) + reply(t, 5, 7), Pair{6, 8}, Pair{6, 8}},
      {"an unterminated last line cut short", lines({reply(t, 1, 1)}) + reply(t, 5, 7).substr(0, 90),
       Pair{1, 1}, Pair{1, 1}},
      // A fault in a field the reader has no use for still makes the line no JSON.
      {"a misspelt literal", lines({broken(reply(t, 5, 7), "\"p-1\"", "tru"), reply(t, 1, 1)}), Pair{1, 1},
       Pair{1, 1}},
      {"a trailing comma", lines({broken(reply(t, 5, 7), "\"done\"}]", "\"done\"},]"), reply(t, 1, 1)}),
       Pair{1, 1}, Pair{1, 1}},
      {"a number with a leading zero", lines({broken(reply(t, 5, 7), ":900", ":0900"), reply(t, 1, 1)}),
       Pair{1, 1}, Pair{1, 1}},
      {"a bad escape", lines({broken(reply(t, 5, 7), "\"done\"", "\"do\\qne\""), reply(t, 1, 1)}), Pair{1, 1},
       Pair{1, 1}},
      {"a lone surrogate escape", lines({broken(reply(t, 5, 7), "\"done\"", "\"\\udc00\""), reply(t, 1, 1)}),
       Pair{1, 1}, Pair{1, 1}},
      {"nesting beyond the shared limit",
       lines({broken(reply(t, 5, 7), "\"p-1\"", std::string(600, '[') + std::string(600, ']')),
              reply(t, 1, 1)}),
       Pair{1, 1}, Pair{1, 1}},
      {"a number too big for the fast parser",
       lines({broken(reply(t, 5, 7), ":900", ":123456789012345678901234567890")}), Pair{5, 7}, Pair{5, 7}},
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
      {"an unterminated count counts", "C1_Engineer_1-codex.log", "tokens used\n7,7", 60, 77, 77, "C11"},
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
      {"a fault in a field the reader skips",
       [&] {
         log("agent.log", broken(usage, "usage ", "usage {\"at\":01,") +
                              broken(usage, "\"usage\":{", "\"x\":[nul],\"usage\":{") +
                              broken(usage, "}}", "},}") + usage);
       },
       "codex",
       {10, 3},
       true},
      {"an unterminated last line",
       [&] { log("agent.log", usage + usage.substr(0, usage.size() - 1)); },
       "codex",
       {20, 6},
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
      {"edited far from both ends, same size and time",
       [&] {
         // Kilobytes of other lines on both sides, so only the file's change time tells.
         const std::string pad = lines({R"({"type":"user","note":")" + std::string(20000, 'n') + "\"}"});
         write_file(file, pad + a + pad);
         ASSERT_EQ(role_of(scan(), "by_role_8h", "CEO"), 2);
         struct stat st;
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(pad.size() + a.find("\"output_tokens\":2")));
         f << "\"output_tokens\":7";
         f.close();
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       7},
      {"written through a second link, same size and time",
       [&] {
         const fs::path other = tmp_ / "other-link";
         fs::remove(other);
         fs::create_hard_link(file, other);
         EXPECT_EQ(role_of(scan(), "by_role_8h", "CEO"), 2);
         struct stat st;
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         std::string same = a;
         same.replace(same.find("\"output_tokens\":2"), 17, "\"output_tokens\":8");
         std::fstream(other, std::ios::in | std::ios::out | std::ios::binary) << same;
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
       },
       8},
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

TEST_F(TokensDir, ARewriteWithinOneTickOfTheFileClockIsStillSeen) {
  // A file system stamps a write with the kernel's coarse clock, cut to its granularity, so a
  // rewrite in place right after a scan read the file can keep its size and both its times.
  // The modification time is set that way by hand too, at nanosecond and at whole-second
  // granularity; rewrites back to back fall within one tick nearly every time.
  const fs::path file = transcripts_ / "s-A16.jsonl";
  session("A1_CEO", "s-A16");
  write_file(file, lines({reply(NOW - 60, 1, 4)}));
  for (bool whole_seconds : {false, true}) {
    for (int i = 0; i < 20; ++i) {
      std::fstream(file, std::ios::in | std::ios::out | std::ios::binary)
          << lines({reply(NOW - 60, 1, i % 2 ? 3 : 4)});  // the size stays
      timespec stamp{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &stamp);
      if (whole_seconds) stamp.tv_nsec = 0;
      const timespec times[2] = {stamp, stamp};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      ASSERT_EQ(role_of(scan(), "by_role_8h", "CEO"), i % 2 ? 3 : 4)
          << i << (whole_seconds ? " whole seconds" : " nanoseconds");
    }
  }
}

TEST_F(TokensDir, AnEditFollowedByGrowthIsSeenWhenTheFileIsReadWholeAgain) {
  // An edit far from both ends of what was read, then an append: the file looks as if it only
  // grew, until it is read whole again, as every kept file is within a set time.
  const fs::path file = transcripts_ / "s-A16.jsonl";
  session("A1_CEO", "s-A16");
  const std::string pad = lines({R"({"type":"user","note":")" + std::string(20000, 'n') + "\"}"});
  const std::string a = reply(NOW - 60, 1, 2, "msg_a") + "\n";
  write_file(file, pad + a + pad);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(role_of(scan_at(places_, NOW, start), "by_role_8h", "CEO"), 2);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pad.size() + a.find("\"output_tokens\":2")));
    f << "\"output_tokens\":7";
  }
  std::ofstream(file, std::ios::app) << reply(NOW - 60, 1, 3, "msg_b") << "\n";
  const Json full = scan_uncached(places_, NOW);
  EXPECT_EQ(role_of(full, "by_role_8h", "CEO"), 10);
  EXPECT_EQ(scan_at(places_, NOW, start + READ_EVERY_FILE_WHOLE_WITHIN), full);
}

TEST_F(TokensDir, ALastLineWithoutItsEndCountsAsItStandsWhileItGrows) {
  // Written a byte at a time: at every step the kept states answer as a full read, and a last
  // line counts as soon as it is whole, before its line end.
  const std::string usage =
      R"({"_kind":"usage","model":"gpt-5","usage":{"input_tokens":10,"output_tokens":3}})";
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    std::function<std::int64_t(const Json&)> tokens;  // what the file gives
    std::int64_t first, last;  // once its first line has its end, and once all is written
  } cases[] = {
      {"transcript", transcripts_ / "s-A16.jsonl", lines({reply(NOW - 60, 1, 2)}) + reply(NOW - 60, 1, 5),
       [](const Json& r) { return role_of(r, "by_role_8h", "CEO").value_or(0); }, 2, 7},
      {"codex log", state_ / "logs" / "A1_CEO-codex.log", "tokens used\n12\ntokens used\n3,456",
       [](const Json& r) { return pair_of(r, "by_provider_8h", "codex").second; }, 0, 3468},
      {"usage log", state_ / "logs" / "agent.log", usage + "\n" + usage,
       [](const Json& r) { return pair_of(r, "by_provider_8h", "codex").first; }, 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& dir : {state_ / "logs", state_ / "signals", transcripts_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    session("A1_CEO", "s-A16");
    write_file(c.file, "");
    std::int64_t got = 0;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      std::ofstream(c.file, std::ios::app | std::ios::binary) << c.text[i];
      set_mtime(c.file, NOW - 60);
      got = c.tokens(scan());
      if (c.text[i] == '\n' && c.text.find('\n') == i) {
        EXPECT_EQ(got, c.first) << i;
      }
    }
    EXPECT_EQ(got, c.last);
  }
}

TEST_F(TokensDir, LinesAboveTheLimitArePassedOverHoweverTheyArrive) {
  // 16 MiB: a reply padded to exactly that many bytes still counts, one byte more does not,
  // whether the file is read at once or as it grows, and with its line end or without.
  constexpr std::size_t LIMIT = std::size_t{16} << 20;
  const auto padded = [&](std::size_t size, std::int64_t out) {
    std::string line = reply(NOW - 60, 0, out);
    line.replace(line.find("\"done\""), 6, "\"" + std::string(size - line.size() + 4, 'x') + "\"");
    EXPECT_EQ(line.size(), size);
    return line;
  };
  const std::string at_limit = padded(LIMIT, 1), over = padded(LIMIT + 1, 10);
  const fs::path file = transcripts_ / "s-A16.jsonl";
  session("A1_CEO", "s-A16");
  const auto ceo = [&] { return role_of(scan(), "by_role_8h", "CEO").value_or(0); };
  write_file(file, lines({at_limit, over, reply(NOW - 60, 0, 100)}));
  EXPECT_EQ(ceo(), 101);
  write_file(file, lines({over}) + at_limit);
  EXPECT_EQ(ceo(), 1);
  write_file(file, over);
  EXPECT_EQ(ceo(), 0);
  // Grown in pieces that end on every side of the limit.
  write_file(file, "");
  const std::string text = lines({over, at_limit}) + reply(NOW - 60, 0, 100);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(text.size() - at, std::size_t{(5 << 20) + 17});
    std::ofstream(file, std::ios::app | std::ios::binary) << text.substr(at, n);
    at += n;
    ceo();
  }
  EXPECT_EQ(ceo(), 101);
}

TEST_F(TokensDir, AHugeLineCostsNoMoreThanTheLimit) {
  // Holes of 384 MiB with no line end in a transcript and a codex log: the scans run in a
  // child that may grow by half that at most, and still find the lines after them.
  constexpr off_t HOLE = off_t{384} << 20;
  const auto with_hole = [&](const fs::path& p, std::string_view before, std::string_view after) {
    write_file(p, before);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, after.data(), after.size(), static_cast<off_t>(before.size()) + HOLE),
              static_cast<ssize_t>(after.size()));
    ::close(fd);
  };
  session("A1_CEO", "s-A16");
  with_hole(transcripts_ / "s-A16.jsonl", lines({reply(NOW - 60, 0, 1)}),
            "\n" + lines({reply(NOW - 60, 0, 2)}));
  with_hole(state_ / "logs" / "B1_PM_1-codex.log", "tokens used\n", "\n42\n");
  auto got = quarnel_base::testing::run_in_child(std::chrono::seconds(120), [&] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      unsigned long long kb = 0;
      if (std::sscanf(line.c_str(), "VmData: %llu kB", &kb) == 1) {
        const rlimit lim{static_cast<rlim_t>(kb) * 1024 + (rlim_t{192} << 20), RLIM_INFINITY};
        ::setrlimit(RLIMIT_DATA, &lim);
      }
    }
    return scan_at(places_, NOW)["by_role_8h"].dump() + scan_uncached(places_, NOW)["by_role_8h"].dump();
  });
  EXPECT_EQ(quarnel_base::testing::child_output(got), R"({"CEO":3,"B11":42}{"CEO":3,"B11":42})");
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

// Random changes to a workspace (appends, duplicated response lines, torn last lines and
// their growth byte by byte, lines that are no JSON document in ways a quick reader misses,
// replacements, truncations, rewrites in place of the same size with the old time put back,
// writes through a second link, removals, session switches, codex logs and their times, usage
// logs, a clock that moves both ways), with the kept states checked against a plain full read
// after each few. An edit in place followed by growth before the next scan passes for growth
// until the file is read whole again, so the scan after one comes when that is due.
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
    switch (rng_() % 11) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string id = "msg_" + std::to_string(serial_++);
        const std::string req = rng_() % 3 ? "req_" + std::to_string(serial_) : "";
        keys_.emplace_back(id, req);
        return bulky(reply(t, in, out, id, req, model));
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
        // A tool's output, often kilobytes long: files outgrow what is compared at their ends.
        return R"({"type":"user","message":{"role":"user","content":"go )" + std::to_string(serial_++) +
               std::string(static_cast<std::size_t>(range(0, 6000)), 'o') + R"("},"timestamp":")" +
               iso_utc(t) + "\"}";
      case 8:
        return "not json " + std::to_string(serial_++);
      case 9:
        return invalid(reply(t, in, out, "", "", model));
      default:
        return bulky(reply(t, in, out, "", "", model));
    }
  }
  // A response of kilobytes, often: files outgrow what is compared at their ends before a state
  // is continued, so only the whole read finds an edit between.
  std::string bulky(std::string line) {
    if (rng_() % 3 == 0) return line;
    return broken(std::move(line), "\"done\"",
                  "\"" + std::string(static_cast<std::size_t>(range(0, 4000)), 'd') + "\"");
  }
  // The line made no JSON document by a fault in a field no reader of it needs.
  std::string invalid(std::string line) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> FAULTS{{
        {"\"p-1\"", "nul"},             // a misspelt literal
        {"\"done\"}]", "\"done\"},]"},  // a trailing comma
        {":900", ":0900"},              // a leading zero
        {"\"done\"", "\"d\\one\""},     // a bad escape
    }};
    const auto& [from, to] = FAULTS[rng_() % FAULTS.size()];
    const auto at = line.find(from);
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return line;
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
    const std::string extra =
        rng_() % 5 ? "" : pick({"\"n\":01,", "\"n\":[1,],", "\"n\":fals,", "\"n\":\"\\x\","});
    return "[" + std::to_string(serial_++) + "] {\"_kind\":\"usage\"," + extra + "\"model\":\"" +
           pick({"gpt", "glm", "x"}) + "\",\"usage\":{\"input_tokens\":" + std::to_string(range(-3, 50)) +
           ",\"output_tokens\":" + std::to_string(range(0, 50)) + "}}\n";
  }

  // A digit somewhere in the file turned into another, in place, with the file's times put back:
  // size and modification time stay.
  void edit_in_place(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_size == 0) return;
    std::string text;
    {
      std::ifstream in(p, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::size_t> digits;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] >= '0' && text[i] <= '9') digits.push_back(i);
    if (!digits.empty()) {
      const std::size_t at = digits[rng_() % digits.size()];
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>('0' + (text[at] - '0' + range(1, 9)) % 10));
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    edited_.insert(st.st_ino);
  }
  // After a write that grows p: growth after an edit in place makes the next scan wait for the
  // whole read of every file.
  void grew(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && edited_.count(st.st_ino)) whole_read_due_ = true;
  }
  Json scan_model() {
    if (whole_read_due_) clock_ += READ_EVERY_FILE_WHOLE_WITHIN;
    whole_read_due_ = false;
    edited_.clear();
    return scan_at(places_, now_, clock_);
  }
  // The file's second name, outside every folder the scan reads.
  fs::path second_link(const fs::path& p) {
    const fs::path link = tmp_ / "links" / p.filename();
    fs::create_directories(link.parent_path());
    std::error_code ec;
    if (!fs::equivalent(p, link, ec)) {
      fs::remove(link);
      fs::create_hard_link(p, link, ec);
    }
    return link;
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
    grew(p);
  }
  fs::path transcript_of(std::size_t role) const { return transcripts_ / (sessions_[role] + ".jsonl"); }
  fs::path codex_log(std::size_t i) const {
    return state_ / "logs" / (i ? "B1_PM_1-codex.log" : "C1_Engineer_1-codex.log");
  }

  void step() {
    const std::size_t role = rng_() % ROLES.size();
    const int op = static_cast<int>(rng_() % 120);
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
    } else if (op < 104) {
      // A torn last line grows by a byte or two.
      const fs::path p = pick_file(role);
      auto it = torn_.find(p.string());
      if (it == torn_.end() || !fs::exists(p)) return;
      const std::size_t n = std::min<std::size_t>(it->second.size(), static_cast<std::size_t>(range(1, 2)));
      std::ofstream(p, std::ios::app | std::ios::binary) << it->second.substr(0, n);
      grew(p);
      it->second.erase(0, n);
      if (it->second.empty()) torn_.erase(it);
    } else if (op < 110) {
      // An edit in place, often followed by an append; most often in a transcript, the files
      // that grow past what is compared at their ends.
      const fs::path p = rng_() % 2 ? transcript_of(role) : pick_file(role);
      edit_in_place(p);
      if (rng_() % 3 && fs::exists(p)) append(p, [&] { return text_for(p); });
    } else if (op < 116) {
      // Through a second name: an append, or a change in place.
      const fs::path p = pick_file(role);
      if (!fs::exists(p)) return;
      const fs::path link = second_link(p);
      if (rng_() % 2) {
        // The torn line the file ends in is the link's too.
        if (auto it = torn_.find(p.string()); it != torn_.end()) {
          torn_[link.string()] = it->second;
          torn_.erase(p.string());
        }
        append(link, [&] { return text_for(p); });
        if (auto it = torn_.find(link.string()); it != torn_.end()) {
          torn_[p.string()] = it->second;
          torn_.erase(link.string());
        }
      } else {
        edit_in_place(link);
      }
    } else {
      // Time passes, and brings the whole reads of the files due.
      clock_ += std::chrono::seconds(range(1, 20));
    }
  }
  // What is appended to p: lines of its kind.
  std::string text_for(const fs::path& p) {
    if (p.extension() == ".jsonl") return transcript_line() + "\n";
    return p.filename().native().ends_with("-codex.log") ? codex_text() : usage_text();
  }
  fs::path pick_file(std::size_t role) {
    switch (rng_() % 3) {
      case 0:
        return transcript_of(role);
      case 1:
        return codex_log(rng_() % 2);
      default:
        return state_ / "logs" / "agent.log";
    }
  }

  static constexpr std::array<std::string_view, 3> ROLES{"A1_CEO", "A2_COO", "C1_Engineer_1"};
  std::mt19937_64 rng_;
  std::int64_t now_ = NOW;
  std::int64_t serial_ = 0;
  std::vector<std::pair<std::string, std::string>> keys_;
  std::vector<std::string> sessions_{"s-0", "s-1", "s-2"};
  std::unordered_map<std::string, std::string> torn_;
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1000)};
  std::set<ino_t> edited_;  // files edited in place since the last scan
  bool whole_read_due_ = false;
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
      if (HasFatalFailure()) return;
      const Json full = scan_uncached(places_, now_);
      ASSERT_EQ(scan_model(), full) << "seed " << seed << ", step " << i;
      counted += full["any_found"] == true;
    }
    // The run went through the windows, not only past them.
    EXPECT_GT(counted, 100) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quarnel_core::sources::tokens

// Backend health and the digest through desk-driver: the bridge's key probe as a stand-in on a
// temporary PATH, a generated workspace for token activity, and the watermark file as the
// commands leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "family.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/testing/iso_time.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/time.hpp"

namespace {

namespace fs = std::filesystem;
using desk_driver::call;
using desk_driver::DriverRun;
using desk_driver::Env;
using desk_driver::err_of;
using desk_driver::Family;
using desk_driver::Record;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Each row as "backend state source detail"; probed must be true exactly for the probe's rows.
std::vector<std::string> rows_of(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& r : answer["backends"]) {
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"backend", "state", "detail", "source", "probed"})) << r;
    EXPECT_EQ(r["probed"], r["source"] == "api-probe") << r;
    out.push_back(r["backend"].get<std::string>() + " " + r["state"].get<std::string>() + " " +
                  r["source"].get<std::string>() + " " + r["detail"].get<std::string>());
  }
  return out;
}

std::vector<Record> key_probes(const Family& f) {
  std::vector<Record> out;
  for (auto& r : f.records("quarnel-bridge"))
    if (!r.args.empty() && r.args[0] == "probe-api-keys") out.push_back(std::move(r));
  return out;
}

const std::string CHEAP = "cheap-only routing: not in active set (default_backend / default_models)";
const std::string NONE = "no API-key probe and no recent activity signal";
const std::string ACTIVE = "recent token activity in last 8h";

// Policy, probe and the snapshot's token activity together, on a generated workspace whose
// agents all spent tokens in the last hours.
TEST(BackendHealth, PolicyThenKeyProbeThenTokenActivity) {
  Family f;
  TempDir ws;
  const fs::path project = ws.path() / "project", home = ws.path() / "home";
  const fs::path state = home / ".quarnel-state" / "sim";
  ASSERT_TRUE(desk_driver::simulate_workspace(
      WORKSPACE_SIM_BIN, {"--project", project.string(), "--state", state.string(), "--home", home.string(),
                          "--tasks", "3", "--events", "20", "--transcript-bytes", "4096"}));
  std::ofstream(project / ".quarnel/backend-policy.json")
      << R"({"default_backend":" Claude-P","default_models":{"codex-mini":{},"Moonshot-Kimi":1,"glm-4":null}})";

  Env env = f.env("stopped", "probes");
  env["HOME"] = home.string();
  env["QUARNEL_STATE_ROOT_OVERRIDE"] = state.string();
  env["QUARNEL_PROJECT_DIR"] = project.string();
  // Left by the shell the window was started from: another project's.
  env["PROJECT_ROOT"] = home.string();
  env["PROBES"] = R"([{"key_name":"CODEX_API_KEY","status":"degraded","provider_response_snippet":"429 slow"},
      {"key_name":"DEEPSEEK_API_KEY","status":"OK"},{"key_name":"OPENAI_API_KEY","status":"OK"}])";
  auto run = desk_driver::drive(call(1, "qn_snapshot") + call(2, "qn_backend_health"), env, project);
  EXPECT_EQ(run.status, 0) << run.err;
  auto snapshot = run.answer(1), health = run.answer(2);
  ASSERT_TRUE(snapshot && health && health->contains("ok")) << run.out;
  // The activity rows stand on the snapshot's eight-hour windows.
  const Json& windows = (*snapshot)["ok"]["extended"]["tokens_8h"];
  for (const char* name : {"claude", "kimi", "glm"})
    EXPECT_GT(windows[name]["output_tokens"].get<double>(), 0) << name << " " << windows;

  const Json& answer = (*health)["ok"];
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"backends", "probeError"}));
  EXPECT_EQ(answer["probeError"], nullptr);
  EXPECT_EQ(rows_of(answer),
            (std::vector<std::string>{
                "claude healthy activity " + ACTIVE,
                "codex degraded api-probe degraded: 429 slow",
                "minimax disabled_by_policy policy " + CHEAP,
                "glm healthy activity " + ACTIVE,
                "kimi healthy activity " + ACTIVE,
                "deepseek disabled_by_policy policy target-only policy; not in runtime routing set",
            }));

  // One key probe per call, in the project, input closed.
  auto probes = key_probes(f);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].args, (std::vector<std::string>{"probe-api-keys", "--json"}));
  EXPECT_EQ(probes[0].cwd, project.string());
  EXPECT_EQ(probes[0].project_root, project.string());
  EXPECT_EQ(probes[0].stdin_path, "/dev/null");
}

TEST(BackendHealth, WhatTheKeyProbeLeftIsCarriedInProbeError) {
  Family f;
  const std::string bridge = (f.bin() / "quarnel-bridge").string();
  struct Case {
    std::string mode;
    std::string bridge_bin;
    Json probe_error;  // null, or the text (or its start, with prefix)
    std::string claude_row;
    bool prefix = false;
  };
  const std::string unknown = "claude unknown none " + NONE;
  const std::string probed = "claude healthy api-probe OK";
  const std::vector<Case> cases = {
      {"probes", bridge, nullptr, probed},
      // A list is taken whatever the exit status.
      {"probes3", bridge, nullptr, probed},
      {"empty0", bridge, nullptr, unknown},
      {"words3", bridge, "probe-api-keys exited 3: two words", unknown},
      {"empty5", bridge, "probe-api-keys exited 5: key store locked \xef\xbf\xbd", unknown},
      {"killed", bridge, "probe-api-keys exited -1: ", unknown},
      // Exit 0 without a list is not a bridge that found no keys.
      {"garbage", bridge, "probe-api-keys printed no JSON array: ", unknown, true},
      {"object0", bridge, "probe-api-keys printed no JSON array: got object", unknown},
      {"probes", (f.project() / "none/quarnel-bridge").string(),
       "probe-api-keys spawn failed: No such file or directory", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.bridge_bin);
    f.forget();
    Env env = f.env("stopped", c.mode, c.bridge_bin);
    env["PROBES"] = R"([{"key_name":"claude","status":"OK"}])";
    auto run = f.drive(call(1, "qn_backend_health"), env);
    auto a = run.answer(1);
    ASSERT_TRUE(a && a->contains("ok")) << run.out << run.err;
    const Json& answer = (*a)["ok"];
    if (c.prefix) {
      ASSERT_TRUE(answer["probeError"].is_string()) << answer;
      EXPECT_EQ(answer["probeError"].get<std::string>().rfind(c.probe_error.get<std::string>(), 0), 0u)
          << answer;
    } else {
      EXPECT_EQ(answer["probeError"], c.probe_error);
    }
    // The rows are computed either way; no policy file, so none is disabled.
    auto rows = rows_of(answer);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], c.claude_row);
    EXPECT_EQ(rows[5], "deepseek unknown none " + NONE);
  }

  // A bridge under a name the policy refuses: the command's own error, and nothing started.
  f.forget();
  const std::string refused = (f.bin() / "quarnel-bridge.sh").string();
  auto run = f.drive(call(1, "qn_backend_health"), f.env("stopped", "probes", refused));
  EXPECT_EQ(err_of(run, 1), "spawn denied: " + refused);
  EXPECT_EQ(f.started(), 0u);
}

// Calls of the strip made together share the key probe, and only one probe runs at a time: a
// call made while one runs is answered by the next probe, which every call then waiting shares.
// (Each probe takes 2 s, so the calls, all sent at once, meet at most two.)
TEST(BackendHealth, CallsMadeTogetherShareTheKeyProbeOneAtATime) {
  Family f;
  constexpr std::int64_t calls = 40;
  std::string input;
  for (std::int64_t i = 0; i < calls; ++i) input += call(i, "qn_backend_health");
  auto run = f.drive(input, f.env("stopped", "alone"));
  EXPECT_EQ(run.status, 0) << run.err;
  for (std::int64_t i = 0; i < calls; ++i) {
    auto a = run.answer(i);
    ASSERT_TRUE(a && a->contains("ok")) << i << "\n" << run.out << run.err;
    EXPECT_EQ((*a)["ok"]["probeError"], nullptr) << i;
  }
  std::size_t probes = 0;
  for (const auto& r : f.records("quarnel-bridge"))
    probes += !r.args.empty() && r.args[0] == "probe-api-keys";
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, 2u);
  EXPECT_FALSE(fs::exists(f.log() / "overlapped")) << "two key probes ran at once";
}

// The digest's side of a workspace: a state root with an event log, and the watermark file.
struct DigestState {
  TempDir dir;
  fs::path root() const { return dir.path() / "state"; }
  fs::path desk() const { return root() / "desk"; }
  fs::path watermark() const { return desk() / "digest-last-seen.json"; }
  Env env() const { return desk_driver::state_root_env(root()); }
  DigestState() { fs::create_directories(root() / "bus"); }
  void add_events(const std::vector<std::pair<std::int64_t, std::string>>& events) const {
    std::ofstream out(root() / "bus/events.jsonl", std::ios::app);
    for (const auto& [ts, kind] : events)
      out << Json{{"at", quarnel_base::testing::iso_utc(ts)}, {"kind", kind}}.dump() << "\n";
  }
  // Names in desk/ other than the watermark.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(desk(), ec))
      if (e.path().filename() != "digest-last-seen.json") out.push_back(e.path().filename().string());
    return out;
  }
};

Json ok_of(const DriverRun& run, std::int64_t id) {
  auto a = run.answer(id);
  EXPECT_TRUE(a && a->contains("ok")) << run.out << run.err;
  return a && a->contains("ok") ? (*a)["ok"] : Json();
}

TEST(Digest, FirstRunThenOnlyEventsFromTheMarkOn) {
  DigestState s;
  const std::int64_t future = quarnel_base::now_unix_secs() + 86400;
  s.add_events({{1'600'000'000, "task_claimed"}, {future, "gate_failed"}});

  auto before = quarnel_base::now_unix_secs();
  auto run = desk_driver::drive(call(1, "qn_digest"), s.env());
  auto after = quarnel_base::now_unix_secs();
  Json report = ok_of(run, 1);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"since_ts", "total", "errors", "by_kind", "top_kinds",
                                                       "last_seen_ts", "now_ts", "first_run"}));
  EXPECT_EQ(report["first_run"], true);
  EXPECT_EQ(report["last_seen_ts"], report["now_ts"]);
  EXPECT_EQ(report["since_ts"], report["now_ts"]);
  EXPECT_LE(before, report["now_ts"].get<std::int64_t>());
  EXPECT_LE(report["now_ts"].get<std::int64_t>(), after);
  // Only the event stamped after now counts on a first run.
  EXPECT_EQ(report["total"], 1);
  EXPECT_EQ(report["errors"], 1);
  EXPECT_FALSE(fs::exists(s.watermark())) << "the digest moved the watermark";

  before = quarnel_base::now_unix_secs();
  run = desk_driver::drive(call(1, "qn_mark_seen"), s.env());
  after = quarnel_base::now_unix_secs();
  const Json mark = ok_of(run, 1);
  ASSERT_TRUE(mark.is_number_integer()) << mark;
  const std::int64_t seen = mark.get<std::int64_t>();
  EXPECT_LE(before, seen);
  EXPECT_LE(seen, after);
  // Exactly two keys, the watermark first, no line end, no temporary file left.
  auto text = quarnel_base::read_text_file(s.watermark());
  ASSERT_TRUE(text);
  EXPECT_TRUE(std::regex_match(
      *text, std::regex(R"(\{"last_seen_ts":)" + std::to_string(seen) + R"(,"updated_at_ms":[0-9]+\})")))
      << *text;
  EXPECT_EQ(s.strays(), std::vector<std::string>{});

  s.add_events({{seen - 1, "before_mark"}, {seen, "at_mark"}});
  run = desk_driver::drive(call(1, "qn_digest"), s.env());
  report = ok_of(run, 1);
  EXPECT_EQ(report["first_run"], false);
  EXPECT_EQ(report["since_ts"], seen);
  EXPECT_EQ(report["last_seen_ts"], seen);
  EXPECT_EQ(report["by_kind"], (Json{{"gate_failed", 1}, {"at_mark", 1}}));
  EXPECT_EQ(report["total"], 2);
}

// JSON text followed by blanks up to `size` bytes.
std::string padded(const std::string& text, std::size_t size) {
  return text + std::string(size - text.size(), ' ');
}

TEST(Digest, OnlyAWholeSigned64BitSecondIsAWatermark) {
  struct Case {
    std::string file;
    std::optional<std::int64_t> watermark;  // nullopt: a first run
    std::int64_t total;                     // of the two old events
  };
  const std::vector<Case> cases = {
      {R"({"last_seen_ts":1.5})", std::nullopt, 0},
      {R"({"last_seen_ts":1700000000.0})", std::nullopt, 0},
      {R"({"last_seen_ts":"123"})", std::nullopt, 0},
      {R"({"last_seen_ts":9223372036854775808})", std::nullopt, 0},
      {R"({"last_seen_ts":100000000000000000000})", std::nullopt, 0},
      {R"({"updated_at_ms":5})", std::nullopt, 0},
      {R"([{"last_seen_ts":5}])", std::nullopt, 0},
      {R"({"last_seen_ts":)", std::nullopt, 0},
      {"", std::nullopt, 0},
      // A negative second is a time before 1970: every event follows it.
      {R"({"last_seen_ts":-5})", -5, 2},
      {R"({"last_seen_ts":1500000000,"updated_at_ms":1})", 1'500'000'000, 1},
      // A watermark in the future (the clock was set back) is still one.
      {R"({"last_seen_ts":9223372036854775807})", INT64_MAX, 0},
      // Up to the watermark's size limit of 64 KiB the file is read; past it, it is unreadable.
      {padded(R"({"last_seen_ts":1500000000})", 64 << 10), 1'500'000'000, 1},
      {padded(R"({"last_seen_ts":1500000000})", (64 << 10) + 1), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 60));
    DigestState s;
    s.add_events({{1'000'000'000, "a"}, {1'600'000'000, "b"}});
    fs::create_directories(s.desk());
    std::ofstream(s.watermark()) << c.file;
    auto run = desk_driver::drive(call(1, "qn_digest"), s.env());
    Json report = ok_of(run, 1);
    EXPECT_EQ(report["first_run"], !c.watermark.has_value());
    if (c.watermark) {
      EXPECT_EQ(report["last_seen_ts"], *c.watermark);
      EXPECT_EQ(report["since_ts"], *c.watermark);
    } else {
      EXPECT_EQ(report["last_seen_ts"], report["now_ts"]);
    }
    EXPECT_EQ(report["total"], c.total);
  }
}

// Many marks at once, from two processes on one state root, while digests read: every read
// finds a whole watermark, and one whole file with no temporary one is what stays.
TEST(Digest, MarksAtOnceLeaveOneWholeWatermark) {
  DigestState s;
  auto first = desk_driver::drive(call(1, "qn_mark_seen"), s.env());
  ASSERT_TRUE(ok_of(first, 1).is_number_integer());

  std::string input;
  for (int i = 0; i < 40; ++i) input += call(i, i % 2 ? "qn_digest" : "qn_mark_seen");
  auto one = std::async(std::launch::async, [&] { return desk_driver::drive(input, s.env()); });
  auto two = std::async(std::launch::async, [&] { return desk_driver::drive(input, s.env()); });
  std::vector<std::int64_t> marks;
  for (const DriverRun& run : {one.get(), two.get()}) {
    EXPECT_EQ(run.status, 0) << run.err;
    for (int i = 0; i < 40; ++i) {
      const Json v = ok_of(run, i);
      if (i % 2) {
        EXPECT_EQ(v["first_run"], false) << i;
      } else {
        ASSERT_TRUE(v.is_number_integer()) << v;
        marks.push_back(v.get<std::int64_t>());
      }
    }
  }
  auto text = quarnel_base::read_text_file(s.watermark());
  ASSERT_TRUE(text);
  auto doc = quarnel_base::parse_json(*text);
  ASSERT_TRUE(doc) << *text;
  EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"last_seen_ts", "updated_at_ms"}));
  EXPECT_NE(std::find(marks.begin(), marks.end(), (*doc)["last_seen_ts"].get<std::int64_t>()), marks.end());
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

TEST(Digest, AFailedMarkNamesItsStepAndLeavesNothingHalfWritten) {
  struct Case {
    std::string name;
    std::function<void(const DigestState&, Env&)> arrange;
    std::function<std::string(const DigestState&)> pattern;  // the whole error text
  };
  const std::string temp = R"(/digest-last-seen\.json\.tmp\.[0-9]+\.[0-9]+)";
  const std::vector<Case> cases = {
      {"a plain file named desk", [](const DigestState& s, Env&) { std::ofstream(s.desk()) << "x"; },
       [](const DigestState&) { return std::string("ensure desk state dir: IO error: .+"); }},
      {"an unusable state root",
       [](const DigestState&, Env& env) { env["QUARNEL_STATE_ROOT_OVERRIDE"] = "/"; },
       [](const DigestState&) { return std::string("ensure desk state dir: Invalid state root: .+"); }},
      // /proc takes no new files, for root too.
      {"a desk folder no file can be made in",
       [](const DigestState& s, Env&) { fs::create_directory_symlink("/proc", s.desk()); },
       [&temp](const DigestState& s) { return "write temp watermark " + s.desk().string() + temp + ": .+"; }},
      {"a folder where the watermark goes",
       [](const DigestState& s, Env&) { fs::create_directories(s.watermark() / "inside"); },
       [&temp](const DigestState& s) {
         const std::string d = s.desk().string();
         return "rename watermark " + d + temp + " -> " + d + "/digest-last-seen\\.json: .+";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestState s;
    Env env = s.env();
    c.arrange(s, env);
    auto run = desk_driver::drive(call(1, "qn_mark_seen"), env);
    const std::string got = err_of(run, 1);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern(s)))) << got;
    if (fs::is_directory(fs::symlink_status(s.desk()))) {
      EXPECT_EQ(s.strays(), std::vector<std::string>{});
    }
  }
}

// A write that fails part-way (here: no file may grow at all) keeps the earlier watermark and
// leaves no part of the new one behind.
TEST(Digest, AWriteThatFailsKeepsTheEarlierWatermark) {
  DigestState s;
  fs::create_directories(s.desk());
  const std::string old = R"({"last_seen_ts":7,"updated_at_ms":1})";
  std::ofstream(s.watermark()) << old;
  // An ignored SIGXFSZ stays ignored across exec, so the write fails with EFBIG instead.
  auto run = desk_driver::drive(call(1, "qn_mark_seen") + call(2, "qn_digest"), s.env(), {},
                                {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\"", DESK_DRIVER_BIN});
  EXPECT_TRUE(std::regex_match(err_of(run, 1), std::regex("write temp watermark .+: File too large")))
      << run.out;
  EXPECT_EQ(ok_of(run, 2)["last_seen_ts"], 7);
  EXPECT_EQ(quarnel_base::read_text_file(s.watermark()), old);
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

}  // namespace

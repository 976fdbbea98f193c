// qn_snapshot answered by the real back end (through desk-driver) over a generated workspace:
// the whole road from the agents' files to the document the window shows.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "desk-driver/driver.hpp"
#include "platform/testing/https_server.hpp"
#include "platform/testing/websocket_server.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/aggregator.hpp"
#include "quarnel-core/roster.hpp"
#include "scenario.hpp"

namespace snapshot_scenario {
namespace {

namespace fs = std::filesystem;
using quarnel_base::Json;

// Parses each line of driver output as JSON and drops lines that do not parse rather than failing
// on them.
std::vector<Json> output_lines(const std::string& out) {
  std::vector<Json> lines;
  for (auto line : quarnel_base::split_lines(out))
    if (auto j = quarnel_base::parse_json(line)) lines.push_back(*j);
  return lines;
}

// Keys in the Json type's own iteration order; a value that is not an object gives an empty list.
// The unsorted expected lists in the tests rely on keys keeping the order in which they were
// added.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Each test gets a freshly generated workspace (60 tasks, 400 events, seed 3) and drives
// desk-driver by feeding it JSON lines and parsing its output.
class SnapshotScenario : public testing::Test {
 protected:
  void SetUp() override {
    // Fails at once when the desk-driver binary is not there.
    ASSERT_TRUE(fs::exists(DESK_DRIVER_BIN)) << DESK_DRIVER_BIN;
    auto run =
        ws_.generate({"--tasks", "60", "--events", "400", "--seed", "3", "--transcript-bytes", "8000"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // No bridge, no Moonshot key and a stand-in lsof that lists nothing: the probes fail fast,
  // without a network and without asking this machine's own listeners, however the test is run.
  // `extra` is applied last, so its settings win.
  desk_driver::Env driver_env(const desk_driver::Env& extra = {}) const {
    const char* path = std::getenv("PATH");
    desk_driver::Env env{
        {"PATH", std::string(QUARNEL_SOURCE_DIR) + "/tests/bin:" + (path ? path : "/usr/bin:/bin")},
        {"HOME", ws_.home().string()},
        {"QUARNEL_STATE_ROOT_OVERRIDE", ws_.state().string()},
        {"QUARNEL_PROJECT_DIR", ws_.project().string()},
        {"QUARNEL_BRIDGE_BIN", (ws_.tmp.path() / "no-such-bridge").string()},
        {"MOONSHOT_API_KEY", std::nullopt},
        {"QUARNEL_TEST_ALLOW_TMPDIR", std::nullopt},
        {"DESK_DRIVER_LINGER_MS", std::nullopt}};
    // Entries of extra replace the defaults name by name; a nullopt value unsets the name.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // desk-driver run to its end on `input` in the workspace's folder.
  desk_driver::DriverRun drive(const std::string& input, const desk_driver::Env& extra_env = {}) const {
    // Runs to the end in the workspace's temporary folder with a 120 s limit, returning the whole
    // output, standard error and status.
    return desk_driver::drive(input, driver_env(extra_env), ws_.tmp.path(), {}, std::chrono::seconds(120));
  }

  // The driver's answer to one qn_snapshot: the "ok" value, or the "err" text as a string.
  Json snapshot(const desk_driver::Env& extra_env = {}) {
    // The whole input is a single request with id 1, ended by a newline.
    auto run = drive(R"({"id":1,"cmd":"qn_snapshot","args":{}})"
                     "\n",
                     extra_env);
    last_err_ = run.err;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const Json& line : output_lines(run.out)) {
      // Only the line answering id 1 counts; pushed events and any other lines are passed over.
      if (!line.is_object() || !line.contains("id") || line["id"] != 1) continue;
      if (line.contains("ok")) return line["ok"];
      // A rejection comes back as a JSON string, so callers see it fail their is_object check and
      // print it with dump().
      return Json(line.value("err", std::string("no ok and no err")));
    }
    ADD_FAILURE() << "no answer to the request; output: " << run.out << "\nerrors: " << run.err;
    // After the failure is recorded, null is returned so that callers' object checks fail as well.
    return nullptr;
  }

  SimWorkspace ws_;
  std::string last_err_;  // the driver's standard error of the last snapshot()
};

TEST_F(SnapshotScenario, AnswersTheWholeDocument) {
  Json doc = snapshot();
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  // No bridge is installed, so the governance probe fails and its key stays out.
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"ts", "stale_seconds", "manager_alive", "uptime_sec", "uptime_fmt",
                                      "header", "queue", "agents", "groups", "extended", "cost"}));
  EXPECT_EQ(doc["manager_alive"], true);
  EXPECT_GE(doc["stale_seconds"].get<std::int64_t>(), 0);
  // stale_seconds must lie between 0 and 120.
  EXPECT_LE(doc["stale_seconds"].get<std::int64_t>(), 120);
  // uptime_fmt is hours followed by two-digit minutes, for example 3h07m.
  EXPECT_TRUE(std::regex_match(doc["uptime_fmt"].get<std::string>(), std::regex(R"(\d+h\d\dm)")))
      << doc["uptime_fmt"];
  EXPECT_EQ(doc["header"]["total"], 60);
  EXPECT_EQ(doc["groups"].size(), 5u);

  Json agents = doc["agents"];
  // Agents follow roster order one to one, so entry i must carry the short code and id of
  // ROSTER[i].
  ASSERT_EQ(agents.size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(agents[i]["short"], quarnel_core::roster::ROSTER[i].short_code) << i;
    EXPECT_EQ(agents[i]["full"], quarnel_core::roster::ROSTER[i].id) << i;
    for (const char* key :
         {"route", "pending", "state", "state_detail", "backend", "current_task", "liveness"})
      EXPECT_TRUE(agents[i].contains(key)) << agents[i]["short"] << " lacks " << key;
  }
  // The simulated team shows each kind of agent: one working live, one holding a task with a
  // silent transcript, one whose process is down, one with nothing to do.
  struct Expect {
    std::size_t index;
    std::string state, state_detail, liveness;
  };
  // The indexes are roster positions. The seed-3 workspace must produce each of these four
  // combinations at its position; index 6 pairs working with ok_idle liveness.
  for (const Expect& e : std::vector<Expect>{{9, "working", "claimed", "live"},
                                             {11, "working", "claimed", "suspect_stall"},
                                             {15, "offline", "offline", "ok_idle"},
                                             {6, "working", "active_output", "ok_idle"}}) {
    Json a = agents[e.index];
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(a["state"], e.state);
    EXPECT_EQ(a["state_detail"], e.state_detail);
    EXPECT_EQ(a["liveness"], e.liveness);
  }
  EXPECT_TRUE(agents[9]["current_task"].is_object());
  // Checked as unsigned, so a negative activity age would fail.
  EXPECT_TRUE(agents[9]["log_activity_sec"].is_number_unsigned());

  EXPECT_EQ(doc["extended"]["tasks"]["total_known"], 60);
  EXPECT_EQ(keys_of(doc["cost"]["by_provider_8h"]),
            (std::vector<std::string>{"claude", "codex", "kimi", "glm", "deepseek", "minimax"}));
}

// What the project's own files and the agents' transcripts put into the document. A source
// that this build does not have yet is reported, not failed.
TEST_F(SnapshotScenario, ProjectSourcesReachTheDocument) {
  Json doc = snapshot();
  ASSERT_TRUE(doc.is_object() && !doc.contains("error")) << doc.dump();
  // Standard error of the snapshot may not contain the text "] source ".
  EXPECT_EQ(last_err_.find("] source "), std::string::npos) << last_err_;
  // Returns the value at a JSON pointer, or null when the path is absent, so a missing key fails
  // the equality checks instead of throwing.
  auto at = [&](const char* ptr) -> Json {
    Json::json_pointer p(ptr);
    return doc.contains(p) ? doc.at(p) : Json();
  };
  // Gives -1 for anything that is not an integer, so the greater-than checks fail on absent
  // values.
  auto integer = [&](const char* ptr) {
    Json v = at(ptr);
    return v.is_number_integer() ? v.get<std::int64_t>() : -1;
  };
  const auto& built = quarnel_core::aggregator::default_sources();
  std::vector<std::string> missing;
  // Runs a source's checks only when this build's default_sources has that source; otherwise it
  // records the name. The test is then skipped at the end, after every present source has been
  // checked.
  auto when = [&](bool present, const char* name, const std::function<void()>& checks) {
    SCOPED_TRACE(name);
    if (present) {
      checks();
    } else {
      missing.push_back(name);
    }
  };
  when(bool(built.git), "git", [&] {
    EXPECT_EQ(at("/extended/git/branch"), "main");
    EXPECT_EQ(at("/extended/git/commits_8h"), 5);
    // Matched through dump(), so the text only has to contain the subject wherever it sits in the
    // value.
    EXPECT_NE(at("/extended/git/last_commit").dump().find(" · CTO: sprint 3 status"), std::string::npos)
        << at("/extended/git");
  });
  when(bool(built.sprint), "sprint",
       [&] { EXPECT_EQ(at("/extended/sprint/phase"), "Sprint 3 — ingest hardening"); });
  when(bool(built.bus), "bus", [&] { EXPECT_GT(integer("/extended/bus/total_1h"), 100); });
  when(bool(built.backend_policy), "backend_policy", [&] {
    // The counts add up to 17, one per roster agent: 8+3+2+1+1+1 with one unknown.
    EXPECT_EQ(at("/extended/routing/counts"),
              Json::parse(R"({"claude":8,"codex":3,"kimi":2,"glm":1,"deepseek":1,"minimax":1,"unknown":1})"));
    struct Route {
      std::size_t index;
      std::string backend, provider;
    };
    for (const Route& r :
         std::vector<Route>{{9, "codex", "codex"}, {11, "kimi", "kimi"}, {15, "glm-api", "glm"}}) {
      Json a = doc["agents"][r.index];
      SCOPED_TRACE(a.dump());
      EXPECT_EQ(a["backend"], r.backend);
      EXPECT_EQ(a["route"]["provider"], r.provider);
      EXPECT_EQ(a["route"]["backend_source"], "policy");
    }
    // Routed by model alone: no backend, so the provider is unknown.
    EXPECT_EQ(at("/agents/5/route/provider"), "unknown");
    EXPECT_EQ(at("/agents/5/model"), "glm-4.6");
  });
  when(bool(built.tokens), "tokens", [&] {
    EXPECT_EQ(at("/extended/routing/tokens_source"), "live");
    EXPECT_GT(integer("/extended/tokens_8h/claude/output_tokens"), 0);
    EXPECT_GT(integer("/extended/tokens_8h/codex/output_tokens"), 0);
  });
  if (!missing.empty()) GTEST_SKIP() << "sources not in this build yet: " << testing::PrintToString(missing);
}

// The two outside services stood in for by local servers: a codex app-server that a stand-in
// lsof lists, and both Moonshot regions, the first refusing the key.
TEST_F(SnapshotScenario, ProviderEntriesComeFromTheLiveServices) {
  using quarnel_platform::testing::HttpsServer;
  using quarnel_platform::testing::WebSocketServer;
  WebSocketServer codex(
      {.handshake = true,
       .reply =
           [](const std::string& text) {
             Json request = Json::parse(text);
             Json reply{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", Json::object()}};
             if (request["id"] == 2) {
               reply["result"] = Json::parse(R"({"rateLimits":{
                                   "primary":{"usedPercent":42.5,"resetsAt":1700000000},
                                   "secondary":{"usedPercent":61,"resetsAt":1700500000},"planType":"pro"}})");
             }
             return std::vector<WebSocketServer::Frame>{{WebSocketServer::FrameKind::TEXT, reply.dump()}};
           },
       .chatter = false});
  const fs::path bin = ws_.tmp.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "lsof") << "#!/bin/sh\necho 'node 4242 dev 21u IPv4 0x1 0t0 TCP 127.0.0.1:"
                              << codex.port() << " (LISTEN)'\n";
  // owner_all makes the script executable, which running it through PATH needs.
  fs::permissions(bin / "lsof", fs::perms::owner_all);

  TempDir china_certs, international_certs;
  HttpsServer china(china_certs.path()), international(international_certs.path());
  const std::string path = "/v1/users/me/balance";
  // The China region answers 401 and the international one 200, so the kimi balances can only come
  // from the international reply.
  china.set(path, {401, R"({"error":"invalid key"})", std::nullopt, {}});
  international.set(path, {200,
                           R"({"data":{"available_balance":12.5,"cash_balance":10,"voucher_balance":2.5}})",
                           std::nullopt,
                           {}});
  const fs::path trusted = ws_.tmp.path() / "trusted.pem";
  {
    // Both servers' CA certificates are joined into one file, passed as DESK_DRIVER_CA_FILE, so
    // the driver accepts either server.
    std::ofstream both(trusted);
    for (auto* s : {&china, &international}) both << std::ifstream(s->ca_file()).rdbuf();
  }
  const std::string key = "sk-scenario-7d3e91";
  const char* path_env = std::getenv("PATH");
  // Later settings win: this PATH replaces the one that finds the empty stand-in.
  Json doc = snapshot({{"PATH", bin.string() + ":" + (path_env ? path_env : "/usr/bin:/bin")},
                       {"MOONSHOT_API_KEY", key},
                       {"DESK_DRIVER_MOONSHOT_CHINA_BASE", china.url("")},
                       {"DESK_DRIVER_MOONSHOT_INTERNATIONAL_BASE", international.url("")},
                       {"DESK_DRIVER_CA_FILE", trusted.string()}});
  ASSERT_TRUE(doc.is_object() && !doc.contains("error")) << doc.dump();
  const Json providers = doc["extended"]["providers"];
  EXPECT_EQ(providers["codex"]["session_used_pct"], 42.5) << providers.dump();
  EXPECT_EQ(providers["codex"]["weekly_used_pct"], 61);
  EXPECT_EQ(providers["codex"]["weekly_resets_at"], 1700500000);
  EXPECT_EQ(providers["codex"]["source"], "codex-app-server-live");
  // The balances are copied from the data object of the international reply.
  EXPECT_EQ(providers["kimi"]["available_balance"], 12.5) << providers.dump();
  EXPECT_EQ(providers["kimi"]["cash_balance"], 10);
  EXPECT_EQ(providers["kimi"]["voucher_balance"], 2.5);
  EXPECT_EQ(providers["kimi"]["source"], "moonshot-api");
  // Exactly one request per region: no retry after the refusal and no further call after the
  // success.
  EXPECT_EQ(china.hits(path), 1);
  EXPECT_EQ(international.hits(path), 1);
  // The key must reach the service as a bearer token but appear neither in the document nor in the
  // driver's standard error.
  EXPECT_NE(international.last_request(path).find("Authorization: Bearer " + key), std::string::npos);
  EXPECT_EQ(doc.dump().find(key), std::string::npos);
  EXPECT_EQ(last_err_.find(key), std::string::npos) << last_err_;
}

TEST_F(SnapshotScenario, MissingStatusLineCacheAnswersItsErrorObject) {
  const fs::path cache = ws_.state() / "lifecycle" / ".statusline-cache";
  // remove returns true only if the file existed, so this also confirms the simulator had written
  // it.
  ASSERT_TRUE(fs::remove(cache));
  Json doc = snapshot();
  // An answer, not a rejection: the error object is the whole snapshot.
  ASSERT_TRUE(doc.is_object()) << "rejected with: " << doc.dump();
  ASSERT_EQ(keys_of(doc), std::vector<std::string>{"error"}) << doc.dump();
  const std::string text = doc["error"].get<std::string>();
  // rfind(..., 0) == 0 checks that the message starts with the cache path and " ("; the text
  // inside the brackets is not checked, only that it closes at the end.
  EXPECT_EQ(text.rfind("cache not found: " + cache.string() + " (", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
}

// The simulator's live writes, as the watcher sees them: whole event lines, task records that
// always parse, a heartbeat that keeps the manager alive, and a snapshot after each burst.
TEST_F(SnapshotScenario, LiveWorkspaceDrivesThePushedEvents) {
  const fs::path log = ws_.state() / "bus" / "events.jsonl";
  // Parsed lines in the log before the live run starts, so the wait below looks for lines added
  // after it.
  const std::size_t before = output_lines(quarnel_base::read_text_file(log).value_or("")).size();
  // SetUp's arguments again, with --live 20 added.
  Background sim({simulator_bin().string(), "--project", ws_.project().string(), "--state",
                  ws_.state().string(), "--home", ws_.home().string(), "--tasks", "60", "--events", "400",
                  "--seed", "3", "--transcript-bytes", "8000", "--live", "20"},
                 environment_with({}));
  ASSERT_TRUE(sim.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s for the log to grow past its earlier size, so the driver starts while live
  // writes are under way.
  while (output_lines(quarnel_base::read_text_file(log).value_or("")).size() <= before &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // DESK_DRIVER_LINGER_MS, which driver_env otherwise unsets, is given as 4000 here. The output is
  // read only after the driver ends, so run.out holds everything pushed during the drive.
  auto run = drive("{\"setup\":true}\n", {{"DESK_DRIVER_LINGER_MS", "4000"}});
  // The simulator is stopped only after the driver has ended, so it keeps writing for the whole
  // drive.
  EXPECT_EQ(sim.stop(SIGTERM, std::chrono::seconds(10)), std::optional<int>(0));
  ASSERT_EQ(run.status, 0) << run.err;

  std::map<std::string, int> counts;
  Json last_snapshot;
  for (Json line : output_lines(run.out)) {
    // Only lines that name an event count; the answer to setup and any other line are skipped.
    if (!line.is_object() || !line["event"].is_string()) continue;
    const std::string name = line["event"].get<std::string>();
    Json payload = line["payload"];
    ++counts[name];
    if (name != "qn://snapshot" && !payload.is_object()) {
      ADD_FAILURE() << name << " pushed " << payload.dump();
      continue;
    }
    if (name == "qn://bus-event") {
      EXPECT_NE(payload.value("kind", ""), "__desk_malformed_event_line") << payload.dump();
      EXPECT_TRUE(payload.contains("at")) << payload.dump();
    } else if (name == "qn://task-changed") {
      EXPECT_FALSE(payload.contains("missing")) << payload.dump();
      EXPECT_TRUE(payload["status"].is_string()) << payload.dump();
    } else if (name == "qn://lifecycle-tick") {
      EXPECT_EQ(payload["managerAlive"], true) << payload.dump();
    } else if (name == "qn://snapshot") {
      last_snapshot = payload;
    }
  }
  // These are lower bounds, not exact counts, because how many writes land within the drive
  // depends on timing.
  EXPECT_GE(counts["qn://bus-event"], 10) << run.out.substr(0, 2000);
  EXPECT_GE(counts["qn://task-changed"], 5);
  EXPECT_GE(counts["qn://lifecycle-tick"], 1);
  EXPECT_GE(counts["qn://snapshot"], 2);
  ASSERT_TRUE(last_snapshot.is_object());
  EXPECT_FALSE(last_snapshot.contains("error")) << last_snapshot.dump();
  // The last pushed snapshot must be a full document with all 17 agents, not the error object.
  EXPECT_EQ(last_snapshot["agents"].size(), 17u);
}

}  // namespace
}  // namespace snapshot_scenario

#include "quarnel-core/sources/codex_ws.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/testing/websocket_server.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::sources::codex_ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_platform::testing::WebSocketServer;
using Frame = WebSocketServer::Frame;
using FrameKind = WebSocketServer::FrameKind;

TEST(CodexPorts, ListingGivesLoopbackPortsOfCodexAndNodeHighestFirst) {
  const std::string listing =
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\r\n"
      "codex    4242 dev    12u  IPv4 0x1      0t0  TCP 127.0.0.1:4500 (LISTEN)\n"
      "codex    4242 dev    13u  IPv4 0x2      0t0  TCP 127.0.0.1:4501 (LISTEN)\r\n"
      // The same port again over IPv6: tried once.
      "codex    4242 dev    14u  IPv6 0x3      0t0  TCP [::1]:4501 (LISTEN)\n"
      // Only IPv6: still a candidate, reached at 127.0.0.1.
      "Node     77   dev    20u  IPv6 0x4      0t0  TCP [::1]:3000 (LISTEN)\n"
      // "node" in an unrelated column makes a candidate too.
      "python3  90   nodeadm 3u  IPv4 0x5      0t0  TCP 127.0.0.1:9000 (LISTEN)\n"
      // No loopback address, out of range, no digits, another program.
      "codex    4242 dev    15u  IPv4 0x6      0t0  TCP *:8080 (LISTEN)\n"
      "codex    4242 dev    16u  IPv4 0x7      0t0  TCP 127.0.0.1:70000 (LISTEN)\n"
      "codex    4242 dev    17u  IPv4 0x8      0t0  TCP 127.0.0.1:http (LISTEN)\n"
      "nginx    12   www    6u   IPv4 0x9      0t0  TCP 127.0.0.1:8443 (LISTEN)\n"
      // 127.0.0.1 wins over an earlier [::1]; leading zeros are the same number.
      "node     78   dev    21u  IPv6 0xa      0t0  TCP [::1]:5555->127.0.0.1:005000 (LISTEN)";
  EXPECT_EQ(ports_in_listing(listing), (std::vector<std::uint16_t>{9000, 5000, 4501, 4500, 3000}));
  EXPECT_EQ(ports_in_listing(""), std::vector<std::uint16_t>{});
}

class FakeLsof : public testing::Test {
 protected:
  void SetUp() override { env_.set("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin"); }
  void install(const std::string& body) {
    fs::create_directories(tmp_ / "bin");
    std::ofstream(tmp_ / "bin" / "lsof") << "#!/bin/sh\n" << body;
    fs::permissions(tmp_ / "bin" / "lsof", fs::perms::owner_all);
  }
  quarnel_base::testing::ScopedEnv env_;
  quarnel_base::testing::TempDir tmp_;
};

TEST_F(FakeLsof, RunsLsofForListeningTcpAndReadsWhatItPrinted) {
  install("printf '%s\\n' \"$@\" > '" + (tmp_ / "args").string() +
          "'\n"
          "echo 'codex 1 dev 3u IPv4 0 0t0 TCP 127.0.0.1:4500 (LISTEN)'\n"
          "echo 'codex 1 dev 4u IPv6 0 0t0 TCP [::1]:4500 (LISTEN)'\n"
          "echo 'codex 1 dev 5u IPv4 0 0t0 TCP 127.0.0.1:4501 (LISTEN)'\n"
          "exit 1\n");
  EXPECT_EQ(find_codex_ports(), (std::vector<std::uint16_t>{4501, 4500}));
  std::ifstream args(tmp_ / "args");
  std::string all((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(all, "-iTCP\n-sTCP:LISTEN\n-P\n-n\n");
}

TEST_F(FakeLsof, MissingOrHungLsof) {
  env_.set("PATH", (tmp_ / "empty").string());
  EXPECT_TRUE(find_codex_ports().empty());
  env_.set("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin");
  // Killed at its limit: the whole lines count, the cut one ("45" of 4501) does not.
  install(
      "echo 'codex 1 dev 3u IPv4 0 0t0 TCP 127.0.0.1:4500 (LISTEN)'\n"
      "printf 'codex 1 dev 5u IPv4 0 0t0 TCP 127.0.0.1:45'\n"
      "exec sleep 30\n");
  EXPECT_EQ(find_codex_ports(300ms), std::vector<std::uint16_t>{4500});
}

// A codex app-server as far as the probe goes: replies by id, the rate limits as `result`.
// `before` is sent ahead of every reply.
WebSocketServer::Script app_server(Json rate_limits, std::vector<Frame> before = {}) {
  return {.handshake = true,
          .reply =
              [rate_limits = std::move(rate_limits), before = std::move(before)](const std::string& text) {
                std::vector<Frame> out = before;
                Json request = Json::parse(text);
                Json reply{{"jsonrpc", "2.0"}, {"id", request["id"]}};
                reply["result"] = request["id"] == 1 ? Json{{"userAgent", "codex/1"}} : rate_limits;
                out.push_back({FrameKind::TEXT, reply.dump()});
                return out;
              },
          .chatter = false};
}

const Json LIMITS = Json::parse(R"({"rateLimits":{"primary":{"usedPercent":42.5,"resetsAt":1700000000},
  "secondary":{"usedPercent":"7","resetsAt":null},"planType":"pro"}})");

// Peers that never answer: silent after the handshake; a notification every few milliseconds
// once a request came; frames of one kind back to back once a request came.
WebSocketServer::Script silent() { return {}; }
WebSocketServer::Script ticking() { return {.handshake = true, .reply = {}, .chatter = true}; }
WebSocketServer::Script flooding(FrameKind kind) { return {.reply = {}, .flood = kind}; }

// A wait that ended is checked against its limit plus this: a bound, not a speed figure.
constexpr auto MARGIN = 1500ms;

TEST(CodexExchange, AsksInitializeThenRateLimitsAndCloses) {
  WebSocketServer server(app_server(LIMITS));
  auto result = read_limits_one(server.port());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, LIMITS);
  auto visits = server.visits_when([](const auto& v) { return !v.empty() && v[0].close; }, 5s);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].target, "/");
  EXPECT_EQ(visits[0].messages,
            (std::vector<std::string>{std::string(INITIALIZE_REQUEST), std::string(RATE_LIMITS_REQUEST)}));
  EXPECT_EQ(visits[0].close, std::string());                              // no code, no reason
  EXPECT_EQ(Json::parse(INITIALIZE_REQUEST).dump(), INITIALIZE_REQUEST);  // compact JSON
  EXPECT_EQ(Json::parse(RATE_LIMITS_REQUEST).dump(), RATE_LIMITS_REQUEST);
}

TEST(CodexExchange, PassesOverWhatIsNotTheReply) {
  WebSocketServer server(app_server(LIMITS, {
                                                {FrameKind::TEXT, R"({"jsonrpc":"2.0","method":"note"})"},
                                                {FrameKind::TEXT, R"({"jsonrpc":"2.0","id":"1","result":0})"},
                                                {FrameKind::TEXT, R"({"jsonrpc":"2.0","id":1.0,"result":0})"},
                                                {FrameKind::TEXT, R"({"jsonrpc":"2.0","id":7,"result":0})"},
                                                {FrameKind::TEXT, R"([1,2])"},
                                                {FrameKind::BINARY, R"({"id":2,"result":0})"},
                                                {FrameKind::PING, ""},
                                            }));
  auto result = read_limits_one(server.port());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, LIMITS);
}

// Each case must end without a result; the wait on it has a limit of its own so that a
// broken bound fails the test instead of hanging it.
TEST(CodexExchange, FailingPeersYieldNothing) {
  const Limits quick{.connect = 200ms, .message = 300ms, .exchange = 6000ms};
  struct Case {
    const char* name;
    WebSocketServer::Script script;
    Limits limits;
  };
  auto only = [](std::vector<Frame> frames) {
    return WebSocketServer::Script{
        .handshake = true, .reply = [frames](const std::string&) { return frames; }, .chatter = false};
  };
  std::vector<Case> cases;
  cases.push_back(
      {"never completes the handshake", {.handshake = false, .reply = {}, .chatter = false}, quick});
  cases.push_back({"silent", {}, quick});
  // Not JSON ends the exchange at once: with a long message limit the wait would outlast the
  // test's own limit otherwise.
  cases.push_back({"text that is not JSON", only({{FrameKind::TEXT, "hello"}}), {1500ms, 60000ms, 60000ms}});
  cases.push_back({"ids as text and fraction only",
                   only({{FrameKind::TEXT, R"({"id":"1"})"}, {FrameKind::TEXT, R"({"id":1.5})"}}), quick});
  // Notifications without end: every one restarts the message limit, the exchange limit ends it.
  cases.push_back({"notifications for ever",
                   {.handshake = true, .reply = {}, .chatter = true},
                   {.connect = 1500ms, .message = 60000ms, .exchange = 500ms}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketServer server(std::move(c.script));
    auto done = std::async(std::launch::async, [&] { return read_limits_one(server.port(), c.limits); });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
}

// Only the exchange limit can end these: the message limit is far beyond the test's wait. The
// server goes before the wait does, so a broken limit fails the test instead of hanging it.
TEST(CodexExchange, AFloodEndsAtTheExchangeLimit) {
  const Limits limits{.connect = 1500ms, .message = 60000ms, .exchange = 300ms};
  for (FrameKind kind : {FrameKind::PING, FrameKind::TEXT, FrameKind::BINARY}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::future<std::optional<Json>> done;
    WebSocketServer server(flooding(kind));
    done = std::async(std::launch::async,
                      [&limits, port = server.port()] { return read_limits_one(port, limits); });
    ASSERT_EQ(done.wait_for(limits.exchange + MARGIN), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
}

TEST(CodexResult, ShapesEitherRateLimitObject) {
  struct Case {
    const char* result;
    const char* shaped;
  };
  const Case cases[] = {
      {R"({"rateLimits":{"primary":{"usedPercent":42.5,"resetsAt":1700000000},"secondary":{"usedPercent":"7"},
          "planType":"pro"}})",
       R"({"primary_used_pct":42.5,"secondary_used_pct":"7","primary_resets_at":1700000000,
          "secondary_resets_at":null,"plan_type":"pro","port":4501})"},
      // The per-limit codex entry wins over rateLimits, even when it is null.
      {R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":10}}},"rateLimits":{"planType":"x"}})",
       R"({"primary_used_pct":10,"secondary_used_pct":null,"primary_resets_at":null,
          "secondary_resets_at":null,"plan_type":null,"port":4501})"},
      {R"({"rateLimitsByLimitId":{"codex":null},"rateLimits":{"planType":"x"}})",
       R"({"primary_used_pct":null,"secondary_used_pct":null,"primary_resets_at":null,
          "secondary_resets_at":null,"plan_type":null,"port":4501})"},
      {R"({"rateLimitsByLimitId":{"other":{}},"rateLimits":{"planType":"x","primary":[1]}})",
       R"({"primary_used_pct":null,"secondary_used_pct":null,"primary_resets_at":null,
          "secondary_resets_at":null,"plan_type":"x","port":4501})"},
      // An error reply has no result.
      {"null",
       R"({"primary_used_pct":null,"secondary_used_pct":null,"primary_resets_at":null,
          "secondary_resets_at":null,"plan_type":null,"port":4501})"},
  };
  for (const auto& c : cases) {
    const Json shaped = shape(Json::parse(c.result), 4501);
    EXPECT_EQ(shaped.dump(), Json::parse(c.shaped).dump()) << c.result;
  }
}

TEST(CodexProbe, TriesPortsInOrderUntilOneAnswers) {
  WebSocketServer first(app_server(LIMITS));
  WebSocketServer second(app_server(Json::parse(R"({"rateLimits":{"planType":"team"}})")));
  WebSocketServer silent({});
  // Short enough that the silent port costs little, long enough that a port that answers
  // does so in time on a machine busy with other tests.
  const Limits quick{.connect = 2000ms, .message = 1500ms, .exchange = 6000ms};

  Json answered = probe_ports({first.port(), second.port()}, quick);
  EXPECT_EQ(answered["plan_type"], "pro");
  EXPECT_EQ(answered["port"], first.port());
  EXPECT_TRUE(second.visits().empty());

  answered = probe_ports({silent.port(), second.port()}, quick);
  EXPECT_EQ(answered["plan_type"], "team");
  EXPECT_EQ(answered["port"], second.port());

  EXPECT_EQ(probe_ports({}, quick), Json::parse(R"({"error":"no codex app-server found"})"));
  EXPECT_EQ(probe_ports({silent.port()}, quick), Json::parse(R"({"error":"all ws probes failed"})"));

  // An error answer to the rate limits is still an answer.
  WebSocketServer refusing(
      {.handshake = true,
       .reply =
           [](const std::string& text) {
             Json id = Json::parse(text)["id"];
             return std::vector<Frame>{
                 {FrameKind::TEXT,
                  Json{{"id", id}, {"error", {{"code", -32601}, {"message", "no"}}}}.dump()}};
           },
       .chatter = false});
  answered = probe_ports({refusing.port()}, quick);
  EXPECT_EQ(answered["port"], refusing.port());
  EXPECT_TRUE(answered["plan_type"].is_null());
}

// However many ports there are, one limit bounds the probe: a port is started only while some
// of it is left, and holds at most what is left.
TEST(CodexProbe, OneLimitBoundsEveryPortTried) {
  struct Case {
    const char* name;
    std::vector<WebSocketServer::Script> servers;  // in the order tried
    Limits limits;
    std::size_t tried;                   // the servers before this one are visited, the rest not
    std::optional<std::size_t> answers;  // the one that answers, if any
  };
  std::vector<Case> cases;
  // Three exchanges of 300 ms outlast 800 ms: the ports after them are never started, though
  // they would answer.
  cases.push_back({"chatty and flooding ports, then good ones",
                   {ticking(), flooding(FrameKind::PING), flooding(FrameKind::TEXT), app_server(LIMITS),
                    app_server(LIMITS)},
                   {.connect = 1500ms, .message = 60000ms, .exchange = 300ms, .whole = 800ms},
                   3,
                   std::nullopt});
  // The first port's own limits are longer than the whole: it holds only the whole.
  cases.push_back({"five silent ports",
                   {silent(), silent(), silent(), silent(), silent()},
                   {.whole = 700ms},
                   1,
                   std::nullopt});
  cases.push_back({"a good port after silent ones, with time left",
                   {silent(), silent(), app_server(LIMITS)},
                   {.connect = 1500ms, .message = 200ms, .exchange = 6000ms, .whole = 5000ms},
                   3,
                   2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Json> done;  // waited for after the servers have gone
    std::vector<std::unique_ptr<WebSocketServer>> servers;
    std::vector<std::uint16_t> ports;
    for (auto& script : c.servers) {
      servers.push_back(std::make_unique<WebSocketServer>(std::move(script)));
      ports.push_back(servers.back()->port());
    }
    done = std::async(std::launch::async, [&c, ports] { return probe_ports(ports, c.limits); });
    ASSERT_EQ(done.wait_for(c.limits.whole + MARGIN), std::future_status::ready);
    const Json result = done.get();
    if (c.answers) {
      EXPECT_EQ(result["port"], ports[*c.answers]);
    } else {
      EXPECT_EQ(result, Json::parse(R"({"error":"all ws probes failed"})"));
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // A connection given up early may be accepted by the server only afterwards.
      auto visits = i < c.tried ? servers[i]->visits_when([](const auto& v) { return !v.empty(); }, 2s)
                                : servers[i]->visits();
      EXPECT_EQ(visits.size(), i < c.tried ? 1u : 0u) << "server " << i;
    }
  }
}

// lsof's time counts against the one limit too: an lsof that lists a port and then hangs is
// ended when the limit passes, and that port is not started; one that is merely slow leaves
// the rest to the port.
TEST_F(FakeLsof, LsofAndThePortsShareOneLimit) {
  WebSocketServer good(app_server(LIMITS));
  const std::string line =
      "echo 'codex 1 dev 3u IPv4 0 0t0 TCP 127.0.0.1:" + std::to_string(good.port()) + " (LISTEN)'\n";

  install(line + "exec sleep 30\n");
  const Limits whole{.whole = 400ms};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_within(whole), Json::parse(R"({"error":"all ws probes failed"})"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, whole.whole + MARGIN);
  EXPECT_TRUE(good.visits().empty());

  install("sleep 0.2\n" + line);
  EXPECT_EQ(probe_within({.whole = 5000ms})["port"], good.port());
}

}  // namespace
}  // namespace quarnel_core::sources::codex_ws

#include "platform/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "platform/testing/websocket_server.hpp"

namespace quarnel_platform::websocket {
namespace {

using testing::WebSocketServer;
using namespace std::chrono_literals;

TEST(WebSocket, HandshakeAsksForTheRootWithNoHeaderOfItsOwn) {
  WebSocketServer server({});
  auto c = Connection::open(server.port(), 2s);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->send_text("hello", 2s));
  ASSERT_TRUE(c->close(2s));
  auto visits = server.visits_when([](const auto& v) { return !v.empty() && v[0].close; }, 5s);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].target, "/");
  auto names = visits[0].header_names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(visits[0].messages, std::vector<std::string>{"hello"});
  // No status code and no reason.
  EXPECT_EQ(visits[0].close, std::string());
}

// A peer that has stopped reading never answers the close: the close is done once written.
TEST(WebSocket, CloseWaitsOnlyUntilItIsWritten) {
  WebSocketServer server(
      {.reply =
           [](const std::string&) {
             return std::vector<WebSocketServer::Frame>{{WebSocketServer::FrameKind::TEXT, "ok"}};
           },
       .raw_after = 1});
  auto c = Connection::open(server.port(), 2s);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->send_text("hello", 2s));
  ASSERT_TRUE(c->receive(2s));
  auto closed = c->close(1s);
  EXPECT_TRUE(closed) << closed.error();
  auto visits = server.visits_when([](const auto& v) { return !v.empty() && v[0].raw.size() >= 6; }, 5s);
  ASSERT_EQ(visits.size(), 1u);
  // One masked close frame with an empty payload: no code, no reason.
  ASSERT_EQ(visits[0].raw.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(visits[0].raw[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(visits[0].raw[1]), 0x80);
}

TEST(WebSocket, ReceivesMessagesWithTheirKindAndPassesPingsOver) {
  WebSocketServer server({.reply = [](const std::string&) {
    using F = WebSocketServer::Frame;
    using K = WebSocketServer::FrameKind;
    return std::vector<F>{{K::PING, ""}, {K::BINARY, "\x01\x02"}, {K::TEXT, "{}"}};
  }});
  auto c = Connection::open(server.port(), 2s);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->send_text("go", 2s));
  auto first = c->receive(2s);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, Kind::BINARY);
  EXPECT_EQ(first->data, "\x01\x02");
  auto second = c->receive(2s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, Kind::TEXT);
  EXPECT_EQ(second->data, "{}");
}

TEST(WebSocket, EveryStepEndsAtItsLimit) {
  // Silent after the handshake: the receive gives up.
  WebSocketServer silent({});
  auto c = Connection::open(silent.port(), 2s);
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->receive(100ms));

  // A listener that never answers the handshake.
  WebSocketServer mute({.handshake = false, .reply = {}, .chatter = false});
  EXPECT_FALSE(Connection::open(mute.port(), 100ms));

  // A peer that floods pings: the library answers each inside the one read and every read
  // finds the next one waiting, yet the receive still gives up at its limit. The server goes
  // before the wait does, so a broken limit fails the test instead of hanging it.
  {
    std::future<bool> gave_up;
    WebSocketServer flood({.reply = {}, .flood = WebSocketServer::FrameKind::PING});
    gave_up = std::async(std::launch::async, [port = flood.port()] {
      auto f = Connection::open(port, 2s);
      return f && f->send_text("go", 2s) && !f->receive(100ms);
    });
    ASSERT_EQ(gave_up.wait_for(5s), std::future_status::ready) << "the flood outlasted the limit";
    EXPECT_TRUE(gave_up.get());
  }

  // Nothing listens there any more.
  std::uint16_t gone = 0;
  {
    WebSocketServer s({});
    gone = s.port();
  }
  EXPECT_FALSE(Connection::open(gone, 2s));
}

}  // namespace
}  // namespace quarnel_platform::websocket

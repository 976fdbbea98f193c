#pragma once
// A small WebSocket server on 127.0.0.1 for tests, run on a thread of its own. It answers
// each text message it receives from a script, and records what its clients did.
#include <utility>  // before Boost 1.74's Asio under C++20

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarnel_platform::testing {

class WebSocketServer {
 public:
  enum class FrameKind { TEXT, BINARY, PING };
  struct Frame {
    FrameKind kind = FrameKind::TEXT;
    std::string data;
  };
  struct Script {
    // False: connections are accepted and then left without an answer to the handshake.
    bool handshake = true;
    // The frames sent back for one received text message, in order.
    std::function<std::vector<Frame>(const std::string& message)> reply;
    // Once the first message has arrived, a notification every few milliseconds, without end.
    bool chatter = false;
    // After this many text messages (0: never), what the client sends is only recorded as raw
    // bytes and nothing more is read as WebSocket: a peer that never answers a close.
    std::size_t raw_after = 0;
    // Once the first message has arrived, frames of this kind back to back, without a pause and
    // without end (pings carry a payload, text is a notification): a peer that floods.
    std::optional<FrameKind> flood = std::nullopt;
  };
  // What one client did.
  struct Visit {
    std::string target;                     // the handshake's request target
    std::vector<std::string> header_names;  // the handshake's header names, lower-cased
    std::vector<std::string> messages;      // the text messages received
    std::optional<std::string> close;       // the close message's payload: code and reason
    std::string raw;                        // the bytes that arrived after raw_after messages
  };

  explicit WebSocketServer(Script script) : script_(std::move(script)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebSocketServer() {
    io_.stop();
    thread_.join();
  }
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Visit> visits() {
    std::lock_guard lock(mu_);
    return visits_;
  }
  // The visits once `done` holds for them, or as they are when `limit` has passed: the server
  // records a step only after the client may already have gone on.
  std::vector<Visit> visits_when(const std::function<bool(const std::vector<Visit>&)>& done,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return done(visits_); });
    return visits_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::beast::websocket::stream<Socket>;

  struct Session {
    explicit Session(Socket s) : ws(std::move(s)) {}
    Stream ws;
    std::deque<Frame> outbox;
    bool chatting = false;
    bool done = false;
  };

  boost::asio::awaitable<void> accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
      boost::beast::error_code ec;
      Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (!script_.handshake) {
        held_.push_back(std::move(socket));
        continue;
      }
      std::size_t index = 0;
      {
        std::lock_guard lock(mu_);
        index = visits_.size();
        visits_.emplace_back();
      }
      auto session = std::make_shared<Session>(std::move(socket));
      asio::co_spawn(io_, read_loop(session, index), asio::detached);
      asio::co_spawn(io_, write_loop(session), asio::detached);
    }
  }

  boost::asio::awaitable<void> read_loop(std::shared_ptr<Session> s, std::size_t index) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(s->ws.next_layer(), buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      std::lock_guard lock(mu_);
      visits_[index].target = std::string(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        visits_[index].header_names.push_back(std::move(name));
      }
    }
    // The close is recorded when it arrives: a client that does not wait for the answer drops
    // the connection before the closing handshake can end cleanly.
    s->ws.control_callback([this, index, s = s.get()](beast::websocket::frame_type kind, beast::string_view) {
      if (kind != beast::websocket::frame_type::close) return;
      const auto& reason = s->ws.reason();
      {
        std::lock_guard lock(mu_);
        visits_[index].close =
            reason.code == beast::websocket::close_code::none
                ? std::string()
                : std::to_string(reason.code) + " " + std::string(reason.reason.data(), reason.reason.size());
      }
      changed_.notify_all();
    });
    if (!ec) co_await s->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
      buffer.clear();
      co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!s->ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      std::size_t received = 0;
      {
        std::lock_guard lock(mu_);
        visits_[index].messages.push_back(text);
        received = visits_[index].messages.size();
      }
      changed_.notify_all();
      if (script_.reply) {
        for (auto& f : script_.reply(text)) s->outbox.push_back(std::move(f));
      }
      s->chatting = script_.chatter || script_.flood;
      if (received == script_.raw_after) {
        co_await read_raw(*s, index);
        break;
      }
    }
    s->done = true;
  }

  // Records what arrives on the socket until the client goes; the replies still go out.
  boost::asio::awaitable<void> read_raw(Session& s, std::size_t index) {
    namespace asio = boost::asio;
    boost::beast::error_code ec;
    char buf[512];
    for (;;) {
      const std::size_t n = co_await s.ws.next_layer().async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        visits_[index].raw.append(buf, n);
      }
      changed_.notify_all();
    }
  }

  // The one writer of a session: the outbox first, then the chatter.
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    asio::steady_timer pause(io_);
    beast::error_code ec;
    while (!s->done && !ec) {
      Frame f;
      if (!s->outbox.empty()) {
        f = std::move(s->outbox.front());
        s->outbox.pop_front();
      } else if (s->chatting && script_.flood) {
        f = {*script_.flood, *script_.flood == FrameKind::TEXT ? TICK : std::string(100, 'p')};
      } else if (s->chatting) {
        f = {FrameKind::TEXT, TICK};
      } else {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (s->chatting && s->outbox.empty() && !script_.flood) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (f.kind == FrameKind::PING) {
        co_await s->ws.async_ping(boost::beast::websocket::ping_data(f.data.data(), f.data.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      s->ws.text(f.kind == FrameKind::TEXT);
      co_await s->ws.async_write(asio::buffer(f.data), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static constexpr const char* TICK = R"({"jsonrpc":"2.0","method":"thread/tick","params":{}})";

  Script script_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<Socket> held_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Visit> visits_;
  std::thread thread_;
};

}  // namespace quarnel_platform::testing

#pragma once
// A WebSocket client for plain ws:// to this machine's loopback address, one step at a time.
// Each step runs asynchronously under a time limit of its own (the library's limits do not
// apply to its blocking calls) and the caller's thread waits for it, so a peer that stops
// answering, or one that floods, costs at most the limit. After a step fails the connection
// is only good for dropping.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quarnel-base/result.hpp"

namespace quarnel_platform::websocket {

enum class Kind { TEXT, BINARY };

struct Message {
  Kind kind = Kind::TEXT;
  std::string data;
};

class Connection {
 public:
  // Connects to 127.0.0.1 at `port` and completes the opening handshake for "/", with no
  // subprotocol and no header beyond those the handshake needs, all within `limit`. Every
  // error below is the library's text for what went wrong (a limit that passed included).
  static quarnel_base::Result<Connection> open(std::uint16_t port, std::chrono::milliseconds limit);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // drops the connection without a close message

  quarnel_base::Result<quarnel_base::Done> send_text(std::string_view text, std::chrono::milliseconds limit);
  // The next data message. Pings are answered and pongs passed over on the way; an error when
  // the limit passes, the peer closes or the connection fails.
  quarnel_base::Result<Message> receive(std::chrono::milliseconds limit);
  // Writes a close message with no code and no reason, and waits only until it is written,
  // not for the peer's answer; the connection is then only good for dropping.
  quarnel_base::Result<quarnel_base::Done> close(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel_platform::websocket

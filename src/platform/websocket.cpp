// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include "platform/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>

namespace quarnel_platform::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

using quarnel_base::Done;
using quarnel_base::Err;
using quarnel_base::Result;

namespace {

// What a step's error code says: a step that worked, or the library's text for
// its failure.
Result<Done> done_or(const beast::error_code& ec) {
  if (ec) return Err{ec.message()};
  return Done{};
}

}  // namespace

struct Connection::Impl {
  asio::io_context io{1};
  ws::stream<beast::tcp_stream> stream{io};

  // A step's outcome; wrapped once more because the library hands a coroutine's
  // value over through a default-constructed one.
  template <class T>
  using Step = asio::awaitable<std::optional<Result<T>>>;

  // Runs one step on the calling thread until it ends or `limit` passes. The
  // limit is a timer of its own that closes the socket, not the stream's
  // expiry: the stream takes a read that completed as proof that its expired
  // timer is stale, and a peer that floods (pings, which the library answers
  // inside one read, or anything else) has the next read complete before the
  // timer's turn comes, for as long as it keeps sending.
  template <class T>
  Result<T> run(Step<T> step, std::chrono::milliseconds limit) {
    std::optional<Result<T>> out;
    bool ended = false;
    bool expired = false;
    asio::steady_timer guard(io);
    guard.expires_after(limit);
    guard.async_wait([&](const beast::error_code& e) {
      if (e || ended) return;
      expired = true;
      beast::get_lowest_layer(stream).close();
    });
    asio::co_spawn(io, std::move(step), [&](std::exception_ptr failed, std::optional<Result<T>> value) {
      ended = true;
      guard.cancel();
      if (!failed) out = std::move(value);
    });
    io.restart();
    io.run();
    if (expired) return Err{beast::error_code(beast::error::timeout).message()};
    if (!out) return Err{std::string("the step failed without an error code")};
    return std::move(*out);
  }

  // One step for both: the connect and the handshake share the limit.
  Step<Done> connect(std::uint16_t port) {
    beast::error_code ec;
    co_await beast::get_lowest_layer(stream).async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return done_or(ec);
    stream.set_option(ws::stream_base::decorator(
        [](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
    co_await stream.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return done_or(ec);
  }

  Step<Done> send(std::string_view text) {
    beast::error_code ec;
    stream.text(true);
    co_await stream.async_write(asio::buffer(text.data(), text.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return done_or(ec);
  }

  Step<Message> receive() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    co_await stream.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Result<Message>(Err{ec.message()});
    co_return Result<Message>(
        Message{stream.got_text() ? Kind::TEXT : Kind::BINARY, beast::buffers_to_string(buffer.data())});
  }

  // The library's close also waits for the peer's close, which a peer that has
  // what it wants may never send; so the frame is written straight to the
  // socket: FIN and close opcode, then the mask bit with an empty payload, and
  // the masking key every client frame carries.
  Step<Done> close() {
    beast::error_code ec;
    std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    const std::uint32_t mask = std::random_device{}();
    std::memcpy(frame.data() + 2, &mask, sizeof mask);
    co_await asio::async_write(beast::get_lowest_layer(stream).socket(), asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return done_or(ec);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(std::uint16_t port, std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = impl->run(impl->connect(port), limit); !connected) return Err{connected.error()};
  return Connection(std::move(impl));
}

Result<Done> Connection::send_text(std::string_view text, std::chrono::milliseconds limit) {
  return impl_->run(impl_->send(text), limit);
}

Result<Message> Connection::receive(std::chrono::milliseconds limit) {
  return impl_->run(impl_->receive(), limit);
}

Result<Done> Connection::close(std::chrono::milliseconds limit) { return impl_->run(impl_->close(), limit); }

}  // namespace quarnel_platform::websocket

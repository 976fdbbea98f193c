// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include "platform/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>

namespace quarnel_platform::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

struct Connection::Impl {
  asio::io_context io{1};
  ws::stream<beast::tcp_stream> stream{io};

  // Runs one step on the calling thread until it ends; the stream's expiry, set by the step
  // before it starts waiting, is what ends a step whose peer is silent.
  template <class T>
  T run(asio::awaitable<T> step) {
    T out{};
    asio::co_spawn(io, std::move(step), [&out](std::exception_ptr failed, T value) {
      if (!failed) out = std::move(value);
    });
    io.restart();
    io.run();
    return out;
  }

  asio::awaitable<bool> connect(std::uint16_t port, std::chrono::milliseconds limit) {
    beast::error_code ec;
    auto& tcp = beast::get_lowest_layer(stream);
    // One expiry for both: the connect and the handshake share the limit.
    tcp.expires_after(limit);
    co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    stream.set_option(ws::stream_base::decorator(
        [](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
    co_await stream.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<bool> send(std::string_view text, std::chrono::milliseconds limit) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(limit);
    stream.text(true);
    co_await stream.async_write(asio::buffer(text.data(), text.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<std::optional<Message>> receive(std::chrono::milliseconds limit) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    beast::get_lowest_layer(stream).expires_after(limit);
    co_await stream.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return Message{stream.got_text() ? Kind::TEXT : Kind::BINARY, beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<bool> close(std::chrono::milliseconds limit) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(limit);
    co_await stream.async_close(ws::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<Connection> Connection::open(std::uint16_t port, std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  if (!impl->run(impl->connect(port, limit))) return std::nullopt;
  return Connection(std::move(impl));
}

bool Connection::send_text(std::string_view text, std::chrono::milliseconds limit) {
  return impl_->run(impl_->send(text, limit));
}

std::optional<Message> Connection::receive(std::chrono::milliseconds limit) {
  return impl_->run(impl_->receive(limit));
}

bool Connection::close(std::chrono::milliseconds limit) { return impl_->run(impl_->close(limit)); }

}  // namespace quarnel_platform::websocket

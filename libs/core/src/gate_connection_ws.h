#pragma once
// The websocket side of a gate connection, generic over the stream type.
// Included only by gate_connection_tls.cpp and gate_connection_plain.cpp:
// each instantiates it for its own stream, so the websocket library is
// compiled once per stream type, in units that build in parallel.
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "gate_connection_internal.h"

namespace drovane::core::gate_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using beast::error_code;

inline bool is_stream_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof || ec == net::ssl::error::stream_truncated;
}

// A ping or pong payload, cut to what one control frame may carry.
inline websocket::ping_data control_payload(std::string_view payload) {
  const std::string_view cut = payload.substr(0, kMaxControlPayload);
  return websocket::ping_data(beast::string_view(cut.data(), cut.size()));
}

// Exactly the RFC 6455 opening headers: Host, Upgrade, Connection,
// Sec-WebSocket-Key, Sec-WebSocket-Version; no User-Agent.
template <class Ws>
void set_handshake_decorator(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::connection, "Upgrade");
  }));
}

// Runs before the websocket handshake on a connected stream: the TLS
// handshake of the TLS unit, nothing for the plain one.
template <class Ws>
net::awaitable<error_code> secure_handshake(Ws& ws, const ParsedUrl& u);

template <class Ws>
struct WsConnection final : GateConnection::Impl {
  explicit WsConnection(net::any_io_executor ex) : Impl(std::move(ex)) {}

  std::unique_ptr<Ws> ws;
  beast::flat_buffer buffer;

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      // Control frames come inside a read, which a full queue cannot pause:
      // beyond the bound they are not queued. Nothing is lost by that: the
      // websocket layer has answered the ping already, and the caller still
      // has a full queue of frames to take from this gate.
      case websocket::frame_type::ping:
        if (queue_full()) break;
        owed_pongs.emplace_back(payload);
        if (owed_pongs.size() > kMaxOwedPongs) owed_pongs.pop_front();
        push(GateFrame::ping(std::string(payload)));
        break;
      case websocket::frame_type::pong:
        if (queue_full()) break;
        push(GateFrame::pong(std::string(payload)));
        break;
      case websocket::frame_type::close: {
        GateFrame f = GateFrame::close();
        const auto& cr = ws->reason();
        if (cr.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(cr.code);
        f.payload = std::string(cr.reason.data(), cr.reason.size());
        push(std::move(f));
        break;
      }
    }
  }

  void start_read() override {
    if (reading || finished || dropped || queue_full()) return;
    reading = true;
    ws->async_read(buffer, [this, self = shared_from_this()](error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(error_code ec) {
    reading = false;
    if (ec) {
      finished = true;
      if (is_stream_end(ec))
        push(StreamEnded{});
      else
        push(ReadFailed{ec.message()});
      return;
    }
    GateFrame f;
    f.kind = ws->got_text() ? FrameKind::Text : FrameKind::Binary;
    f.payload = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
    push(std::move(f));
    start_read();
  }

  void close_socket() override {
    dropped = true;
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    wake.cancel();
  }

  net::awaitable<error_code> write_message(std::string_view data, bool text) override {
    error_code ec;
    ws->text(text);
    co_await ws->async_write(net::buffer(data.data(), data.size()), net::redirect_error(net::use_awaitable, ec));
    ws->text(true);
    co_return ec;
  }

  net::awaitable<error_code> write_ping(std::string_view payload) override {
    error_code ec;
    co_await ws->async_ping(control_payload(payload), net::redirect_error(net::use_awaitable, ec));
    co_return ec;
  }

  net::awaitable<error_code> write_pong(std::string_view payload) override {
    error_code ec;
    co_await ws->async_pong(control_payload(payload), net::redirect_error(net::use_awaitable, ec));
    co_return ec;
  }

  net::awaitable<error_code> write_close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason cr(code);
    const std::string_view cut = reason.substr(0, kMaxCloseReason);
    cr.reason = beast::string_view(cut.data(), cut.size());
    error_code ec;
    co_await ws->async_close(cr, net::redirect_error(net::use_awaitable, ec));
    if (ec == websocket::error::closed) ec = {};
    co_return ec;
  }
};

template <class Ws>
net::awaitable<OpenedStream> open_stream(tcp::endpoint ep, const ParsedUrl& u, std::shared_ptr<net::ssl::context> ctx,
                                         std::chrono::steady_clock::time_point connect_until) {
  auto ex = co_await net::this_coro::executor;
  const std::string addr = endpoint_text(ep);
  error_code ec;
  beast::tcp_stream stream(ex);
  stream.expires_at(connect_until);
  co_await stream.async_connect(ep, net::redirect_error(net::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(fmt::format("{}: 연결 시간 초과", addr));
  if (ec) co_return std::unexpected(fmt::format("{}: {}", addr, ec.message()));

  auto impl = std::make_shared<WsConnection<Ws>>(ex);
  impl->tls_ctx = ctx;
  stream.expires_after(kHandshakeLimit);  // TLS and websocket handshakes together
  if constexpr (std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    impl->ws = std::make_unique<Ws>(std::move(stream));
  } else {
    impl->ws = std::make_unique<Ws>(std::move(stream), *ctx);
  }
  Ws& ws = *impl->ws;
  ec = co_await secure_handshake(ws, u);
  if (!ec) {
    set_handshake_decorator(ws);
    websocket::response_type res;
    co_await ws.async_handshake(res, u.authority, u.target, net::redirect_error(net::use_awaitable, ec));
    if (!ec && res.count(beast::http::field::sec_websocket_protocol))
      ec = websocket::error::upgrade_declined;  // we asked for no subprotocol
  }
  if (ec) {
    impl->close_socket();
    co_return std::unexpected(ec == beast::error::timeout ? fmt::format("{}: 핸드셰이크 시간 초과", addr)
                                                          : fmt::format("{}: {}", addr, ec.message()));
  }
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kReadMessageMax);
  ws.text(true);
  std::weak_ptr<WsConnection<Ws>> weak = impl;
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    if (auto self = weak.lock()) self->on_control(kind, payload);
  });
  // Reading starts at once so the websocket layer answers pings even while
  // the caller is busy elsewhere.
  impl->start_read();
  co_return impl;
}

}  // namespace drovane::core::gate_detail

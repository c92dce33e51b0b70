#include "drovane/core/gate_connection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace drovane::core {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using PlainWs = websocket::stream<beast::tcp_stream>;

// The only signature schemes the client offers: rsa_pkcs1_sha256 (0x0401),
// ecdsa_secp256r1_sha256 (0x0403), ed25519 (0x0807), in this order.
constexpr const char* kSignatureSchemes = "rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:ed25519";

// Gate messages are small JSON texts (SDP being the largest); a frame far
// beyond that is an attack or a fault, not a message.
constexpr std::size_t kReadMessageMax = 4 * 1024 * 1024;
// What the reader queues ahead of a busy caller before it pauses reading: a
// count for the many small frames and bytes for the few large ones, so a gate
// cannot park hundreds of megabytes here (at most one frame beyond the byte
// bound is ever held).
constexpr std::size_t kMaxQueuedFrames = 256;
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// A read buffer that grew for a large frame is given back after it.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// Pings answered by the websocket layer that the caller may still answer too.
constexpr std::size_t kMaxOwedPongs = 64;
// Bound for a closing handshake started by send_gate_frame.
constexpr std::chrono::milliseconds kCloseFrameLimit{3000};
// RFC 6455: control frame payloads hold at most 125 bytes (a close reason 123).
constexpr std::size_t kMaxControlPayload = 125;

struct ParsedUrl {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 literal
  std::string authority;  // host (and port) as written, for the Host header
  std::string target;     // path and query, "/" when none
  std::uint16_t port = 0;
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(fmt::format("relative URL without a base: {}", url));
  const std::string_view scheme = url.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return std::unexpected(fmt::format("invalid URL scheme: {}", url));
  }
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  ParsedUrl p;
  p.tls = lower == "wss";
  std::string_view rest = url.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (const auto hash = after.find('#'); hash != std::string_view::npos) after = after.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(fmt::format("invalid URL (user info): {}", url));
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::unexpected(fmt::format("invalid URL character: {}", url));
  }

  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("invalid IPv6 address: {}", url));
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::unexpected(fmt::format("invalid URL: {}", url));
      has_port = true;
      port_text = tail.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    has_port = true;
    port_text = authority.substr(colon + 1);
  }
  // Brackets of an IPv6 literal are not part of the host name.
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::unexpected(fmt::format("주소에 호스트가 없음: {}", url));

  std::uint32_t port = p.tls ? 443 : 80;
  if (has_port && !port_text.empty()) {
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected(fmt::format("invalid port number: {}", url));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(fmt::format("invalid port number: {}", url));
    }
  }
  p.host = std::string(host);
  p.authority = std::string(authority);
  p.port = static_cast<std::uint16_t>(port);
  p.target = after.empty() ? "/" : (after.front() == '?' ? "/" + std::string(after) : std::string(after));
  return p;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_stream_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

struct GateConnection::Impl : std::enable_shared_from_this<GateConnection::Impl> {
  explicit Impl(net::any_io_executor ex) : wake(ex) {}

  std::shared_ptr<ssl::context> tls_ctx;  // outlives the stream that uses it
  std::unique_ptr<TlsWs> tls;
  std::unique_ptr<PlainWs> plain;
  net::steady_timer wake;  // cancelled to wake a waiting next_gate_frame
  beast::flat_buffer buffer;
  std::deque<GateRead> queue;
  std::size_t queued_bytes = 0;  // payload bytes of the frames in `queue`
  std::deque<std::string> owed_pongs;  // pings the websocket layer answered already
  bool reading = false;
  bool finished = false;  // the end or a failure is queued and stays there
  bool dropped = false;

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  void notify() { wake.cancel(); }

  void push(GateRead r) {
    if (const auto* f = std::get_if<GateFrame>(&r)) queued_bytes += f->payload.size();
    queue.push_back(std::move(r));
    notify();
  }

  GateRead pop_front() {
    GateRead r = std::move(queue.front());
    queue.pop_front();
    if (const auto* f = std::get_if<GateFrame>(&r)) queued_bytes -= f->payload.size();
    return r;
  }

  bool queue_full() const { return queue.size() >= kMaxQueuedFrames || queued_bytes >= kMaxQueuedBytes; }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        owed_pongs.emplace_back(payload);
        if (owed_pongs.size() > kMaxOwedPongs) owed_pongs.pop_front();
        push(GateFrame::ping(std::string(payload)));
        break;
      case websocket::frame_type::pong:
        push(GateFrame::pong(std::string(payload)));
        break;
      case websocket::frame_type::close: {
        GateFrame f = GateFrame::close();
        with_ws([&](auto& ws) {
          const auto& cr = ws.reason();
          if (cr.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(cr.code);
          f.payload = std::string(cr.reason.data(), cr.reason.size());
        });
        push(std::move(f));
        break;
      }
    }
  }

  void start_read() {
    if (reading || finished || dropped || queue_full()) return;
    reading = true;
    with_ws([&](auto& ws) {
      ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    });
  }

  void on_read(error_code ec) {
    reading = false;
    if (ec) {
      finished = true;
      if (is_stream_end(ec)) push(StreamEnded{});
      else push(ReadFailed{ec.message()});
      return;
    }
    GateFrame f;
    const bool text = with_ws([](auto& ws) { return ws.got_text(); });
    f.kind = text ? FrameKind::Text : FrameKind::Binary;
    f.payload = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
    push(std::move(f));
    start_read();
  }

  void close_socket() {
    dropped = true;
    error_code ignored;
    with_ws([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
    wake.cancel();
  }
};

GateConnection::GateConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GateConnection& GateConnection::operator=(GateConnection&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

GateConnection::~GateConnection() { drop(); }

void GateConnection::drop() noexcept {
  if (impl_) {
    impl_->close_socket();
    impl_.reset();
  }
}

CoreError format_ws_connect_error(std::string_view text) {
  return CoreError::signaling(fmt::format("ws connect: {}", text));
}

namespace {

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(const char* ca) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (SSL_CTX_set1_sigalgs_list(raw, kSignatureSchemes) != 1) return std::unexpected("signature schemes refused by TLS layer");
  error_code ec;
  ctx->set_default_verify_paths(ec);  // a machine without a store still has DROVANE_GATE_CA
  if (ca) {
    ctx->load_verify_file(ca, ec);
    if (ec) return std::unexpected(fmt::format("{} {}: {}", kGateCaEnv, ca, ec.message()));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The TLS settings of every gate connection. Reading the system's trust store
// costs about a hundred milliseconds, so one context serves the connections
// of the process for as long as DROVANE_GATE_CA names the same, unchanged
// file. Connections share it safely: each one's host check is its own.
std::expected<std::shared_ptr<ssl::context>, std::string> gate_tls_context() {
  const char* ca = std::getenv(std::string(kGateCaEnv).c_str());
  if (ca && !*ca) ca = nullptr;
  std::string key = ca ? ca : "";
  if (struct stat st{}; ca && ::stat(ca, &st) == 0)
    key += fmt::format("|{}|{}|{}|{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  static std::mutex mu;
  static std::string cached_key;
  static std::shared_ptr<ssl::context> cached;
  std::lock_guard lock(mu);
  if (cached && cached_key == key) return cached;
  auto made = make_tls_context(ca);
  if (!made) return made;
  cached = *made;
  cached_key = std::move(key);
  return cached;
}

// Exactly the RFC 6455 opening headers: Host, Upgrade, Connection,
// Sec-WebSocket-Key, Sec-WebSocket-Version; no User-Agent.
void set_handshake_decorator(auto& ws) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::connection, "Upgrade");
  }));
}

template <class Ws>
void set_stream_options(Ws& ws) {
  ws.read_message_max(kReadMessageMax);
  ws.text(true);
}

// TLS (when asked) and websocket handshakes on a connected stream.
template <class Ws>
net::awaitable<error_code> handshake(Ws& ws, const ParsedUrl& u) {
  error_code ec;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* ssl_handle = ws.next_layer().native_handle();
    error_code addr_ec;
    net::ip::make_address(u.host, addr_ec);
    if (addr_ec) {
      // A name: sent as SNI and checked against the certificate.
      SSL_set_tlsext_host_name(ssl_handle, u.host.c_str());
      SSL_set1_host(ssl_handle, u.host.c_str());
    } else {
      // An IP literal: no SNI; the certificate must name the address.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), u.host.c_str());
    }
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return ec;
  }
  set_handshake_decorator(ws);
  websocket::response_type res;
  co_await ws.async_handshake(res, u.authority, u.target, net::redirect_error(net::use_awaitable, ec));
  if (!ec && res.count(beast::http::field::sec_websocket_protocol))
    ec = websocket::error::upgrade_declined;  // we asked for no subprotocol
  co_return ec;
}

net::awaitable<std::expected<std::shared_ptr<GateConnection::Impl>, std::string>> connect_inner(std::string url) {
  auto ex = co_await net::this_coro::executor;
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  const ParsedUrl& u = *parsed;

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto literal = net::ip::make_address(u.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, u.port);
  } else {
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(u.port);
    auto results = co_await resolver.async_resolve(u.host, service, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return std::unexpected(fmt::format("{}: {}", u.host, ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::shared_ptr<ssl::context> ctx;
  if (u.tls) {
    auto made = gate_tls_context();
    if (!made) co_return std::unexpected(made.error());
    ctx = *made;
  }

  std::string last_error = fmt::format("{}: 주소 없음", u.host);
  for (const auto& ep : endpoints) {
    const std::string addr = endpoint_text(ep);
    beast::tcp_stream stream(ex);
    stream.expires_after(kTcpConnectLimit);
    co_await stream.async_connect(ep, net::redirect_error(net::use_awaitable, ec));
    if (ec == beast::error::timeout) {
      last_error = fmt::format("{}: 연결 시간 초과", addr);
      continue;
    }
    if (ec) {
      last_error = fmt::format("{}: {}", addr, ec.message());
      continue;
    }

    auto impl = std::make_shared<GateConnection::Impl>(ex);
    impl->tls_ctx = ctx;
    stream.expires_after(kHandshakeLimit);  // TLS and websocket handshakes together
    if (u.tls) {
      impl->tls = std::make_unique<TlsWs>(std::move(stream), *ctx);
      ec = co_await handshake(*impl->tls, u);
    } else {
      impl->plain = std::make_unique<PlainWs>(std::move(stream));
      ec = co_await handshake(*impl->plain, u);
    }
    if (ec) {
      last_error = ec == beast::error::timeout ? fmt::format("{}: 핸드셰이크 시간 초과", addr)
                                                : fmt::format("{}: {}", addr, ec.message());
      impl->close_socket();
      continue;
    }
    impl->with_ws([&](auto& ws) {
      beast::get_lowest_layer(ws).expires_never();
      set_stream_options(ws);
      std::weak_ptr<GateConnection::Impl> weak = impl;
      ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        if (auto self = weak.lock()) self->on_control(kind, payload);
      });
    });
    // Reading starts at once so the websocket layer answers pings even while
    // the caller is busy elsewhere.
    impl->start_read();
    co_return impl;
  }
  co_return std::unexpected(last_error);
}

}  // namespace

void prepare_gate_tls() { (void)gate_tls_context(); }

net::awaitable<std::expected<GateConnection, CoreError>> connect_gate_socket(std::string url) {
  auto r = co_await connect_inner(std::move(url));
  if (!r) co_return std::unexpected(format_ws_connect_error(r.error()));
  co_return GateConnection(std::move(*r));
}

net::awaitable<std::expected<GateConnection, CoreError>> open_gate_connection(std::string url) {
  co_return co_await connect_gate_socket(std::move(url));
}

net::awaitable<std::expected<void, CoreError>> send_client_msg(GateConnection& conn, const ClientMsg& msg) {
  if (!conn.is_open()) co_return std::unexpected(CoreError::signaling("connection not open"));
  auto self = conn.impl().shared_from_this();
  const std::string json = serialize_client_msg(msg);
  error_code ec;
  if (self->tls) co_await self->tls->async_write(net::buffer(json), net::redirect_error(net::use_awaitable, ec));
  else co_await self->plain->async_write(net::buffer(json), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return std::unexpected(CoreError::signaling(ec.message()));
  co_return std::expected<void, CoreError>{};
}

namespace {

// A websocket closing handshake that gives up after `limit`: the TCP
// connection is then closed under it.
net::awaitable<error_code> bounded_close(std::shared_ptr<GateConnection::Impl> self, websocket::close_reason reason,
                                         std::chrono::milliseconds limit) {
  auto ex = co_await net::this_coro::executor;
  auto guard = std::make_shared<net::steady_timer>(ex, limit);
  guard->async_wait([self, guard](error_code ec) {
    if (!ec) self->close_socket();
  });
  error_code ec;
  if (self->tls) co_await self->tls->async_close(reason, net::redirect_error(net::use_awaitable, ec));
  else co_await self->plain->async_close(reason, net::redirect_error(net::use_awaitable, ec));
  guard->cancel();
  co_return ec;
}

}  // namespace

net::awaitable<std::expected<void, std::string>> send_gate_frame(GateConnection& conn, GateFrame frame) {
  if (!conn.is_open()) co_return std::unexpected(std::string("connection not open"));
  auto self = conn.impl().shared_from_this();
  error_code ec;
  switch (frame.kind) {
    case FrameKind::Ping: {
      websocket::ping_data data(frame.payload.substr(0, kMaxControlPayload));
      if (self->tls) co_await self->tls->async_ping(data, net::redirect_error(net::use_awaitable, ec));
      else co_await self->plain->async_ping(data, net::redirect_error(net::use_awaitable, ec));
      break;
    }
    case FrameKind::Pong: {
      // The websocket layer already answered this ping while reading; a
      // second pong would be one too many.
      auto& owed = self->owed_pongs;
      for (auto it = owed.begin(); it != owed.end(); ++it) {
        if (*it == frame.payload) {
          owed.erase(it);
          co_return std::expected<void, std::string>{};
        }
      }
      websocket::ping_data data(frame.payload.substr(0, kMaxControlPayload));
      if (self->tls) co_await self->tls->async_pong(data, net::redirect_error(net::use_awaitable, ec));
      else co_await self->plain->async_pong(data, net::redirect_error(net::use_awaitable, ec));
      break;
    }
    case FrameKind::Close: {
      websocket::close_reason reason;
      if (frame.close_code) reason.code = *frame.close_code;
      else reason.code = websocket::close_code::normal;
      reason.reason = frame.payload.substr(0, 123);
      ec = co_await bounded_close(self, reason, kCloseFrameLimit);
      if (ec == websocket::error::closed || ec == net::error::operation_aborted) ec = {};
      break;
    }
    case FrameKind::Text:
    case FrameKind::Binary: {
      auto write = [&](auto& ws) -> net::awaitable<void> {
        ws.text(frame.kind == FrameKind::Text);
        co_await ws.async_write(net::buffer(frame.payload), net::redirect_error(net::use_awaitable, ec));
        ws.text(true);
      };
      if (self->tls) co_await write(*self->tls);
      else co_await write(*self->plain);
      break;
    }
  }
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

net::awaitable<GateRead> next_gate_frame(GateConnection& conn, std::chrono::milliseconds limit) {
  if (!conn.is_open()) co_return ReadFailed{"connection not open"};
  auto self = conn.impl().shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds{0});
  for (;;) {
    if (!self->queue.empty()) {
      // The end of the stream or a failure stays for every later read.
      if (!std::holds_alternative<GateFrame>(self->queue.front())) co_return self->queue.front();
      GateRead r = self->pop_front();
      self->start_read();  // resumes a reader paused by a full queue
      co_return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return ReadTimedOut{};
    self->start_read();
    self->wake.expires_at(deadline);
    error_code ec;
    co_await self->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

std::size_t queued_frame_bytes(const GateConnection& conn) {
  return conn.is_open() ? conn.impl().queued_bytes : 0;
}

net::awaitable<void> close_gate_connection(GateConnection& conn, std::chrono::milliseconds limit) {
  if (!conn.is_open()) co_return;
  auto self = conn.impl().shared_from_this();
  websocket::close_reason reason(websocket::close_code::normal);
  co_await bounded_close(self, reason, limit);
  self->close_socket();
}

}  // namespace drovane::core

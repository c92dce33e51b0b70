#include "drovane/core/gate_connection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "drovane/core/errors.h"
#include "drovane/transport/udp_util.h"
#include "gate_connection_internal.h"

// What is common to both stream types: the URL, name resolution, the TLS
// settings, the address loop and the calls of the public interface. The
// stream-specific halves are gate_connection_tls.cpp and
// gate_connection_plain.cpp.
namespace drovane::core {

namespace gate_detail {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace gate_detail

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using gate_detail::ParsedUrl;

// The only signature schemes the client offers: rsa_pkcs1_sha256 (0x0401),
// ecdsa_secp256r1_sha256 (0x0403), ed25519 (0x0807), in this order.
constexpr const char* kSignatureSchemes = "rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:ed25519";

// Bound for a closing handshake started by send_gate_frame.
constexpr std::chrono::milliseconds kCloseFrameLimit{3000};
// The websocket close code for a normal closure.
constexpr std::uint16_t kCloseNormal = 1000;

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected(fmt::format("relative URL without a base: {}", url));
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
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid URL (user info): {}", url));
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

}  // namespace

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
  if (SSL_CTX_set1_sigalgs_list(raw, kSignatureSchemes) != 1)
    return std::unexpected("signature schemes refused by TLS layer");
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
    key += fmt::format("|{}|{}|{}|{}", st.st_dev, st.st_ino, st.st_size,
                       st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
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

net::awaitable<std::expected<std::shared_ptr<GateConnection::Impl>, std::string>> connect_inner(std::string url) {
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  const ParsedUrl& u = *parsed;

  // Ready before the clock of the first connect starts: a new trust store
  // takes long to read on a busy machine.
  std::shared_ptr<ssl::context> ctx;
  if (u.tls) {
    auto made = gate_tls_context();
    if (!made) co_return std::unexpected(made.error());
    ctx = *made;
  }

  // The name is looked up on a thread of its own (the system's resolver
  // cannot be interrupted) and waited for off this strand, for as long as
  // the resolver itself may take: behind a name server that is silent the
  // answer comes only after that server's time-out. The first connect's 3 s
  // start once the name is known.
  auto found = co_await transport::resolve_host_in_time(u.host);
  if (!found) co_return std::unexpected(fmt::format("{}: {}", u.host, transport::lookup_error_text(found.error())));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : *found) endpoints.emplace_back(address, u.port);

  std::string last_error = fmt::format("{}: 주소 없음", u.host);
  for (const auto& ep : endpoints) {
    const auto connect_until = std::chrono::steady_clock::now() + kTcpConnectLimit;
    // Two statements, not one conditional: g++ 12 mishandles the lifetime of
    // a co_await result inside ?: (it destroys the temporary twice).
    gate_detail::OpenedStream opened;
    if (u.tls)
      opened = co_await gate_detail::open_tls_stream(ep, u, ctx, connect_until);
    else
      opened = co_await gate_detail::open_plain_stream(ep, u, connect_until);
    if (opened) co_return std::move(*opened);
    last_error = std::move(opened.error());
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

namespace {

// One operation on the stream that gives up after `limit`: the TCP
// connection is then closed under it, which ends the operation (and the
// reader) with an error; the result is then the time-out.
net::awaitable<error_code> bounded(std::shared_ptr<GateConnection::Impl> self, net::awaitable<error_code> op,
                                   std::chrono::milliseconds limit) {
  struct Race {
    bool done = false;     // the operation ended first
    bool ran_out = false;  // the limit came first
  };
  auto ex = co_await net::this_coro::executor;
  auto guard = std::make_shared<net::steady_timer>(ex, limit);
  auto race = std::make_shared<Race>();
  guard->async_wait([self, guard, race](error_code ec) {
    // A timer that expired just as the operation ended may still run after
    // the cancel below: it must not close a connection that is fine.
    if (ec || race->done) return;
    race->ran_out = true;
    self->close_socket();
  });
  error_code ec = co_await std::move(op);
  race->done = true;
  guard->cancel();
  if (race->ran_out) ec = net::error::timed_out;
  co_return ec;
}

net::awaitable<error_code> bounded_write(std::shared_ptr<GateConnection::Impl> self, net::awaitable<error_code> op) {
  const auto limit = self->write_limit;
  co_return co_await bounded(std::move(self), std::move(op), limit);
}

}  // namespace

void set_gate_write_limit(GateConnection& conn, std::chrono::milliseconds limit) {
  if (conn.is_open()) conn.impl().write_limit = std::max(limit, std::chrono::milliseconds{0});
}

net::awaitable<std::expected<void, CoreError>> send_client_msg(GateConnection& conn, const ClientMsg& msg) {
  if (!conn.is_open()) co_return std::unexpected(CoreError::signaling("connection not open"));
  auto self = conn.impl().shared_from_this();
  const std::string json = serialize_client_msg(msg);
  const error_code ec = co_await bounded_write(self, self->write_message(json, true));
  if (ec) co_return std::unexpected(CoreError::signaling(ec.message()));
  co_return std::expected<void, CoreError>{};
}

net::awaitable<std::expected<void, std::string>> send_gate_frame(GateConnection& conn, GateFrame frame) {
  if (!conn.is_open()) co_return std::unexpected(std::string("connection not open"));
  auto self = conn.impl().shared_from_this();
  error_code ec;
  switch (frame.kind) {
    case FrameKind::Ping:
      ec = co_await bounded_write(self, self->write_ping(frame.payload));
      break;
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
      ec = co_await bounded_write(self, self->write_pong(frame.payload));
      break;
    }
    case FrameKind::Close:
      ec = co_await bounded(self, self->write_close(frame.close_code.value_or(kCloseNormal), frame.payload),
                            kCloseFrameLimit);
      // A gate that never answers the close frame has been told all the same.
      if (ec == net::error::operation_aborted || ec == net::error::timed_out) ec = {};
      break;
    case FrameKind::Text:
    case FrameKind::Binary:
      ec = co_await bounded_write(self, self->write_message(frame.payload, frame.kind == FrameKind::Text));
      break;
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

std::size_t queued_frame_bytes(const GateConnection& conn) { return conn.is_open() ? conn.impl().queued_bytes : 0; }

net::awaitable<void> close_gate_connection(GateConnection& conn, std::chrono::milliseconds limit) {
  if (!conn.is_open()) co_return;
  auto self = conn.impl().shared_from_this();
  co_await bounded(self, self->write_close(kCloseNormal, {}), limit);
  self->close_socket();
}

}  // namespace drovane::core

/*
 * Steps that turn a punched or relayed UDP path into an established, Noise-protected session path.
 * run_native_handshake runs a two-message Noise handshake over the asynchronous socket. Messages
 * go either directly to the peer, prefixed with the handshake magic, or through the relay,
 * prefixed with the relay header and then the magic. The Client role answers as responder and the
 * Host starts as initiator. finish_direct_path and finish_relay_path then hand the socket to a
 * blocking UdpSocket and fill an EstablishedPath; the relay case adds two loopback sockets and
 * bridge threads, and the responder's reply is kept so a repeated first message can be answered
 * later.
 */
#include "drovane/core/native_path.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames for a
// mismatched new/delete pair in some of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "drovane/base/tmpdir.h"
#include "drovane/core/debug_files.h"
#include "drovane/core/errors.h"

namespace drovane::core {

namespace asio = boost::asio;
using transport::format_addr;
using transport::SteadyClock;
using transport::UdpSocket;

namespace {

constexpr std::string_view kMagic = transport::kHandshakeMagic;

CoreError crypto_error(transport::NoiseError e) { return CoreError::crypto(transport::noise_error_text(e)); }
CoreError io_error(const boost::system::error_code& ec) { return CoreError::io(std::error_code(ec)); }

// True when d starts with every byte of kMagic; a datagram shorter than the magic never matches.
bool has_magic(std::span<const uint8_t> d) {
  return d.size() >= kMagic.size() &&
         std::equal(kMagic.begin(), kMagic.end(), d.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; });
}

// The asynchronous socket becomes the session's blocking socket.
std::expected<UdpSocket, CoreError> hand_over_socket(udp::socket&& sock) {
  // from_async takes the socket over from Asio. The receive timeout makes later blocking reads
  // return after kSessionRecvTimeout.
  auto owned = UdpSocket::from_async(std::move(sock));
  if (!owned) return std::unexpected(io_error(owned.error()));
  if (auto ec = owned->set_recv_timeout(kSessionRecvTimeout)) return std::unexpected(io_error(ec));
  return std::move(*owned);
}

// Binds an IPv4 loopback socket on a port the system picks (port 0), with the same receive timeout
// as the session socket.
std::expected<UdpSocket, CoreError> bind_loopback_socket() {
  auto s = UdpSocket::bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!s) return std::unexpected(io_error(s.error()));
  if (auto ec = s->set_recv_timeout(kSessionRecvTimeout)) return std::unexpected(io_error(ec));
  return std::move(*s);
}

}  // namespace

std::string_view role_text(PathRole r) { return r == PathRole::Client ? "Client" : "Host"; }

// Returns true when datagram is a handshake message from the path's peer, telling the caller not
// to pass it on as data. It is answered with the kept reply; when no reply was kept, as on the
// initiator side, it is only swallowed.
bool answer_repeated_handshake(const EstablishedPath& path, UdpSocket& sock, std::span<const uint8_t> datagram,
                               const udp::endpoint& from) {
  if (from != path.peer_addr || !has_magic(datagram)) return false;
  if (!path.handshake_reply.empty()) sock.send_to(path.handshake_reply, path.peer_addr);
  return true;
}

// Builds a direct handshake datagram: the magic followed by payload. For example, a 48-byte
// payload gives kMagic.size() + 48 bytes.
std::vector<uint8_t> build_direct_handshake(std::span<const uint8_t> payload) {
  // Sized once and filled: no growing path (an insert into the empty vector
  // has one, which g++ 12 then reports as a write of 0 bytes' room).
  std::vector<uint8_t> out(kMagic.size() + payload.size());
  // The inner copy writes the magic and returns the position after it, where the outer copy places
  // the payload.
  std::copy(payload.begin(), payload.end(), std::copy(kMagic.begin(), kMagic.end(), out.begin()));
  return out;
}

// Drops magic_len leading bytes without checking them, so callers test the magic first. Datagrams
// over 2048 bytes or shorter than the magic give no payload.
std::optional<std::span<const uint8_t>> strip_handshake_magic(std::span<const uint8_t> d, std::size_t magic_len) {
  if (d.size() < magic_len || d.size() > 2048) return std::nullopt;
  return d.subspan(magic_len);
}

// Sends datagram three times, kHandshakeRetryGap apart, because a lost UDP reply has no other
// retry from this side. Only the first send's error code is returned; errors from the two repeats
// are ignored.
asio::awaitable<boost::system::error_code> send_handshake_with_retry(udp::socket& sock, std::vector<uint8_t> datagram,
                                                                     udp::endpoint to) {
  auto first = transport::send_datagram(sock, datagram, to);
  for (int i = 0; i < 2; ++i) {
    co_await transport::async_sleep(kHandshakeRetryGap);
    transport::send_datagram(sock, datagram, to);
  }
  co_return first;
}

asio::awaitable<std::expected<std::vector<uint8_t>, CoreError>> recv_direct_handshake(
    udp::socket& sock, std::optional<HandshakeResend> resend, udp::endpoint peer, std::chrono::milliseconds wait) {
  const auto start = SteadyClock::now();
  const auto deadline = start + wait;
  // Resends are scheduled from the start time, so the first resend goes out kDirectResendInterval
  // after the call.
  auto next_resend = start + kDirectResendInterval;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto now = SteadyClock::now();
    if (now >= deadline) co_return std::unexpected(CoreError::crypto("handshake recv timeout"));
    // With a resend set, the first message is sent again at each interval until an answer arrives;
    // without one the loop only listens.
    if (resend && now >= next_resend) {
      transport::send_datagram(sock, resend->datagram, resend->to);
      next_resend = now + kDirectResendInterval;
    }
    // The wait never runs past the next resend, so a resend is not held back by a long receive.
    auto until = resend ? std::min(next_resend, deadline) : deadline;
    auto r = co_await transport::recv_from_until(sock, buf, until);
    // A timeout only means the wait reached until; the deadline and resend checks at the top
    // decide what happens next.
    if (r.timed_out) continue;
    if (r.ec) {
      // Errors that transport judges transient are skipped; any other receive error ends the wait.
      if (transport::is_transient_udp_error(r.ec)) continue;
      co_return std::unexpected(io_error(r.ec));
    }
    // Datagrams from any address other than the peer's, or without the magic, are dropped
    // silently.
    if (r.from != peer) continue;
    std::span<const uint8_t> d(buf.data(), r.size);
    if (!has_magic(d)) continue;
    auto payload = strip_handshake_magic(d, kMagic.size());
    if (!payload) continue;
    co_return std::vector<uint8_t>(payload->begin(), payload->end());
  }
}

namespace {

// Wraps one Noise message for the carrier: relay header plus magic through a relay, the magic
// alone when direct.
std::vector<uint8_t> wrap_handshake(const HandshakeCarrier& c, std::span<const uint8_t> message) {
  return c.relay ? build_relay_handshake(*c.relay, message) : build_direct_handshake(message);
}

// Waits for the other side's handshake message, sending `repeat` while it
// waits (see run_native_handshake).
asio::awaitable<std::expected<std::vector<uint8_t>, CoreError>> await_handshake(
    udp::socket& sock, const HandshakeCarrier& c, std::optional<std::vector<uint8_t>> repeat) {
  // Through a relay, run_relay_handshake does both the sending and the receiving. With no repeat,
  // the bare header bytes are sent at each interval.
  if (c.relay) {
    std::vector<uint8_t> send =
        repeat ? std::move(*repeat) : std::vector<uint8_t>(c.relay->bytes.begin(), c.relay->bytes.end());
    co_return co_await run_relay_handshake(c.to, sock, *c.relay, std::move(send));
  }
  // Directly, only the initiator passes repeat, so only it resends while it waits.
  std::optional<HandshakeResend> resend;
  if (repeat) resend = HandshakeResend{std::move(*repeat), c.to};
  co_return co_await recv_direct_handshake(sock, std::move(resend), c.to);
}

}  // namespace

asio::awaitable<std::expected<HandshakeOutcome, CoreError>> run_native_handshake(udp::socket& sock,
                                                                                 HandshakeCarrier carrier,
                                                                                 SessionPsk psk, PathRole role) {
  HandshakeOutcome out;
  // Client acts as responder. It waits for message 1, answers with message 2, sends that answer
  // three times and keeps it in out.reply for later repeats of message 1.
  if (role == PathRole::Client) {
    auto hs = transport::build_noise_responder(psk.bytes);
    if (!hs) co_return std::unexpected(crypto_error(hs.error()));
    std::optional<std::vector<uint8_t>> no_repeat;
    auto msg1 = co_await await_handshake(sock, carrier, std::move(no_repeat));
    if (!msg1) co_return std::unexpected(msg1.error());
    if (auto r = transport::noise_read_handshake(*hs, *msg1); !r) co_return std::unexpected(crypto_error(r.error()));
    auto msg2 = transport::noise_write_handshake(*hs);
    if (!msg2) co_return std::unexpected(crypto_error(msg2.error()));
    out.reply = wrap_handshake(carrier, *msg2);
    // The sender gets a copy because out.reply must still hold the reply when it is returned.
    auto reply = out.reply;
    if (auto ec = co_await send_handshake_with_retry(sock, std::move(reply), carrier.to))
      co_return std::unexpected(io_error(ec));
    // The handshake state becomes the transport channel only after both messages are processed; hs
    // is moved out and cannot be used afterwards.
    auto ch = transport::noise_into_transport(std::move(*hs));
    if (!ch) co_return std::unexpected(crypto_error(ch.error()));
    out.noise = std::move(*ch);
    co_return out;
  }
  // Host acts as initiator. It writes message 1, sends it, waits for message 2 while repeating
  // message 1, and leaves out.reply empty.
  auto hs = transport::build_noise_initiator(psk.bytes);
  if (!hs) co_return std::unexpected(crypto_error(hs.error()));
  auto msg1 = transport::noise_write_handshake(*hs);
  if (!msg1) co_return std::unexpected(crypto_error(msg1.error()));
  auto dg = wrap_handshake(carrier, *msg1);
  // Directly, message 1 goes out at once and a failed first send ends the try;
  // the relay wait sends it itself.
  if (!carrier.relay) {
    if (auto ec = transport::send_datagram(sock, dg, carrier.to)) co_return std::unexpected(io_error(ec));
  }
  // Arguments of awaited calls are built as named values first: g++ 12 may
  // destroy a temporary inside a co_await expression twice.
  std::optional<std::vector<uint8_t>> repeat(std::move(dg));
  auto msg2 = co_await await_handshake(sock, carrier, std::move(repeat));
  if (!msg2) co_return std::unexpected(msg2.error());
  if (auto r = transport::noise_read_handshake(*hs, *msg2); !r) co_return std::unexpected(crypto_error(r.error()));
  auto ch = transport::noise_into_transport(std::move(*hs));
  if (!ch) co_return std::unexpected(crypto_error(ch.error()));
  out.noise = std::move(*ch);
  co_return out;
}

// Completes the direct path. The handshake runs over the still-asynchronous socket, then the
// socket is handed over for blocking use, and the path records the punched address and its label.
asio::awaitable<std::expected<EstablishedPath, CoreError>> finish_direct_path(udp::socket sock,
                                                                              transport::PunchOutcome punched,
                                                                              SessionPsk psk, PathRole role,
                                                                              std::string key, std::string resume) {
  HandshakeCarrier carrier{punched.addr, std::nullopt};
  auto hs = co_await run_native_handshake(sock, std::move(carrier), std::move(psk), role);
  if (!hs) co_return std::unexpected(hs.error());
  EstablishedPath out;
  out.noise = std::move(hs->noise);
  out.handshake_reply = std::move(hs->reply);
  // The handover comes after the handshake because the handshake still reads from sock with
  // co_await.
  auto owned = hand_over_socket(std::move(sock));
  if (!owned) co_return std::unexpected(owned.error());
  transport::tune_udp_buffers(owned->fd());
  out.key = std::move(key);
  out.resume = std::move(resume);
  out.peer_addr = punched.addr;
  out.path = punched.label;
  out.socket = std::move(*owned);
  out.relayed = false;
  co_return out;
}

// Fallback after a failed punch: resolves the relay, runs the handshake through it, then links the
// session to the relay over loopback. The session reads and writes the app socket and treats the
// bridge socket as its peer, while bridge threads carry traffic between the bridge socket and the
// relay.
asio::awaitable<std::expected<EstablishedPath, CoreError>> finish_relay_path(udp::socket sock, std::string relay_addr,
                                                                             std::string punch_error, SessionPsk psk,
                                                                             PathRole role, std::string key,
                                                                             std::string resume) {
  // The lookup waits off this strand for as long as the resolver may take;
  // the relay handshake's 10 s start once the relay's address is known.
  auto relay_ep = co_await transport::resolve_in_time(relay_addr);
  // A failed resolve is reported as a punch error that carries both the relay address and the
  // earlier punch failure text.
  if (!relay_ep)
    co_return std::unexpected(
        CoreError::punch(fmt::format("punch 실패 후 릴레이 주소 해석 실패: {} (원인: {})", relay_addr, punch_error)));
  // The header comes from the leading bytes of key, so every caller with the same key builds the
  // same header.
  const RelayHeader header = parse_relay_header(key);

  // The responder's answer is kept for the downlink: a repeated message 1
  // that arrives through the relay is answered there.
  HandshakeCarrier carrier{*relay_ep, header};
  auto hs = co_await run_native_handshake(sock, std::move(carrier), std::move(psk), role);
  if (!hs) co_return std::unexpected(hs.error());
  EstablishedPath out;
  out.noise = std::move(hs->noise);
  std::vector<uint8_t> relay_reply = std::move(hs->reply);

  // The original socket, already used toward the relay during the handshake, stays the
  // relay-facing socket.
  auto relay_sock = hand_over_socket(std::move(sock));
  if (!relay_sock) co_return std::unexpected(relay_sock.error());
  auto bridge = bind_loopback_socket();
  if (!bridge) co_return std::unexpected(bridge.error());
  auto app = bind_loopback_socket();
  if (!app) co_return std::unexpected(app.error());
  transport::tune_udp_buffers(relay_sock->fd());
  transport::tune_udp_buffers(bridge->fd());
  transport::tune_udp_buffers(app->fd());
  auto bridge_addr = bridge->local_endpoint();
  if (!bridge_addr) co_return std::unexpected(io_error(bridge_addr.error()));
  auto app_addr = app->local_endpoint();
  if (!app_addr) co_return std::unexpected(io_error(app_addr.error()));
  // Passing nullptr as stop means the bridge threads never see a stop request. relay_reply moves
  // to the downlink thread so it can answer repeated message 1.
  if (auto started =
          start_relay_bridge(*relay_sock, *bridge, *relay_ep, header, *app_addr, nullptr, std::move(relay_reply));
      !started)
    co_return std::unexpected(started.error());

  out.key = std::move(key);
  out.resume = std::move(resume);
  // The session's peer is the bridge socket, so data the session sends to peer_addr reaches the
  // relay through the uplink thread.
  out.peer_addr = *bridge_addr;
  out.path = "relay";
  out.socket = std::move(*app);
  out.relayed = true;
  co_return out;
}

// Compares addresses only and ignores ports: two endpoints with one address and different ports
// count as the same public IP.
bool same_public_ip(const udp::endpoint& mine, const udp::endpoint& peer) { return mine.address() == peer.address(); }

// Returns seconds since the Unix epoch with three decimals. For example, 1234567 ms gives
// "1234.567" and 5 ms gives "0.005"; times before the epoch show as 0.000.
std::string unix_time_text(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// Builds the multi-line block for the path report file; same_public selects the LOCAL-ONLY PUNCH
// label over PUNCH.
std::string format_path_report(const PathReport& r) {
  return fmt::format(
      "--- try {} ---\nrole={}\nkey={}\nmy_public={}\nmy_local={}\npeer_public={}\npeer_local={}\n"
      "same_public_ip={} → {}\nstun_to_punch_ms={}\npunch_start_ts={}\n",
      r.try_number, role_text(r.role), r.key, format_addr(r.my_public), format_addr(r.my_local),
      format_addr(r.peer_public), format_addr(r.peer_local), r.same_public,
      r.same_public ? "LOCAL-ONLY PUNCH" : "PUNCH", r.stun_to_punch_ms, r.punch_start_ts);
}

// Builds two lines for the punch log, headed by program version and build time. stun_to_punch_ms
// fills both the match figure and the fire figure.
std::string format_match_lines(const PathReport& r) {
  std::string build = fmt::format("v{} ({})", kProgramVersion, kBuildTimeText);
  return fmt::format(
      "[match] build={} key={} role={} self_remote={} 내공인={} 내로컬={} 상대공인={} 상대로컬={} "
      "stun→punch={}ms (try {})\n [fire] 즉시발사 stun→fire={}ms\n",
      build, r.key, role_text(r.role), r.self_remote, format_addr(r.my_public), format_addr(r.my_local),
      format_addr(r.peer_public), format_addr(r.peer_local), r.stun_to_punch_ms, r.try_number, r.stun_to_punch_ms);
}

}  // namespace drovane::core

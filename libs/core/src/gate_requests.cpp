/*
 * Short request exchanges with a gate over a wss connection. They look up which server holds a
 * key, try a list of gates in order, wait for the peer message that carries candidates and a
 * session PSK, and tell a gate that a device session ended. Each exchange opens or takes a
 * GateConnection, sends one ClientMsg with send_client_msg, then reads events with
 * next_server_msg. One deadline is fixed before reading starts, so the limit bounds the whole wait
 * rather than each message. Server messages that are not answers are skipped and the loop keeps
 * reading.
 */
#include "drovane/core/gate_requests.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_reading.h"

namespace drovane::core {
namespace net = boost::asio;

namespace {

// Error text used when the peer message's psk field does not decode to a session key.
constexpr std::string_view kNoPskText = "서버가 세션 PSK를 안 줌(구버전 relay?) — NNpsk0 핸드셰이크 불가";

using Clock = std::chrono::steady_clock;

// Asks a single gate about key. A KeyGate answer gives the server, KeyGateNotFound gives a result
// with no server, and a gate Error becomes a rejection. Connect and send failures are returned
// unchanged.
net::awaitable<std::expected<KeyLookupResult, CoreError>> lookup_one(const std::string& gate, const std::string& key,
                                                                     std::uint16_t port,
                                                                     std::chrono::milliseconds limit) {
  // g++ 12 mishandles temporaries with destructors inside co_await
  // expressions, so every argument below is a named value.
  std::string url = fmt::format("wss://{}:{}", gate, port);
  auto conn = co_await open_gate_connection(std::move(url));
  if (!conn) co_return std::unexpected(conn.error());
  const ClientMsg request = ClientMsg::LookupKeyGate{key};
  auto sent = co_await send_client_msg(*conn, request);
  if (!sent) co_return std::unexpected(sent.error());
  // The deadline is taken after the request is sent, so connecting and sending are not counted
  // against limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    GateEvent ev = co_await next_server_msg(*conn, deadline);
    if (ev.kind == GateEvent::TimedOut) co_return std::unexpected(CoreError::signaling("lookup timeout"));
    if (ev.kind == GateEvent::Ended) co_return std::unexpected(ev.end_error());
    // Other event kinds carry nothing to act on and only lead to another read.
    if (ev.kind != GateEvent::Message) continue;
    const ServerMsg& msg = *ev.message;
    if (auto* kg = msg.get_if<ServerMsg::KeyGate>()) co_return KeyLookupResult{gate, kg->server};
    if (msg.get_if<ServerMsg::KeyGateNotFound>()) co_return KeyLookupResult{gate, std::nullopt};
    if (auto* e = msg.get_if<ServerMsg::Error>()) co_return std::unexpected(CoreError::rejected(e->reason));
  }
}

}  // namespace

// Tries the gates in list order and returns the first success; a not-found answer also counts as a
// success. An error stops the walk unless walk_goes_on_after accepts it. After the last gate the
// latest accepted error is returned, and an empty list returns the signaling error set up front.
net::awaitable<std::expected<KeyLookupResult, CoreError>> lookup_key_on_gates(std::vector<std::string> gates,
                                                                              std::string key,
                                                                              std::uint16_t signal_port,
                                                                              std::chrono::milliseconds limit) {
  CoreError last = CoreError::signaling("물어볼 진입점이 없음");
  for (const auto& gate : gates) {
    auto r = co_await lookup_one(gate, key, signal_port, limit);
    if (r) co_return r;
    if (!walk_goes_on_after(r.error())) co_return r;
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(last));
}

net::awaitable<std::expected<PeerInfo, CoreError>> wait_for_peer(GateConnection& conn,
                                                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    GateEvent ev = co_await next_server_msg(conn, deadline);
    if (ev.kind == GateEvent::TimedOut) co_return std::unexpected(CoreError::signaling("peer wait timeout"));
    if (ev.kind == GateEvent::Ended) co_return std::unexpected(ev.end_error());
    if (ev.kind != GateEvent::Message) continue;
    ServerMsg& msg = *ev.message;
    if (auto* e = msg.get_if<ServerMsg::Error>()) {
      // The use_webrtc reason maps to its own error instead of a generic rejection.
      if (e->reason == "use_webrtc") co_return std::unexpected(CoreError::browser_agent_key());
      co_return std::unexpected(CoreError::rejected(e->reason));
    }
    if (auto* rj = msg.get_if<ServerMsg::Rejected>()) co_return std::unexpected(CoreError::rejected(rj->reason));
    if (auto* p = msg.get_if<ServerMsg::Peer>()) {
      auto psk = decode_session_psk(p->psk);
      // The encoded PSK text is wiped from the message before any return, whether or not it
      // decoded.
      OPENSSL_cleanse(p->psk.data(), p->psk.size());
      if (!psk) co_return std::unexpected(CoreError::crypto(std::string(kNoPskText)));
      co_return PeerInfo{std::move(p->candidates), *psk, std::move(p->resume)};
    }
  }
}

// Opens its own connection to url, sends DeviceSessionEnded for key and then closes. The close
// result is not checked, so only open and send failures are reported.
net::awaitable<std::expected<void, CoreError>> notify_device_session_ended(std::string url, std::string key) {
  auto conn = co_await open_gate_connection(std::move(url));
  if (!conn) co_return std::unexpected(conn.error());
  const ClientMsg notice = ClientMsg::DeviceSessionEnded{std::move(key)};
  auto sent = co_await send_client_msg(*conn, notice);
  if (!sent) co_return std::unexpected(sent.error());
  // A bare drop could turn into a reset that takes the unread message with it
  // at the gate; a closing handshake (bounded, the gate may never answer)
  // delivers it first.
  co_await close_gate_connection(*conn, kNotifyCloseLimit);
  co_return std::expected<void, CoreError>{};
}

}  // namespace drovane::core

/*
 * Sets up the agent's native path and then carries the session over it. establish_agent_path binds
 * one UDP socket and opens the gate connection. If a device is named, it first starts the device
 * and waits for it to be ready. It then gathers candidates, joins under the key and waits for the
 * peer. From there it either punches toward the peer and falls back to the relay, or goes straight
 * to the relay when punching is skipped. With a loss setting, a lossy proxy sits on the agent's
 * leg and travels back in AgentPath, so it lives as long as the session. AgentSession opens the
 * secure stream on that path, and pump_until hands each opened message to the handler of its first
 * byte, or else to the fallback.
 */
#include "agent_session.h"

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "drovane/core/errors.h"
#include "drovane/core/native_road.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames for a
// mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace drovane::testagent {

namespace asio = boost::asio;
using core::CoreError;
using transport::format_addr;
using transport::udp;

// Adds the newline itself and flushes on every call, so a reader on the pipe sees each line as
// soon as it is said rather than when the buffer fills.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

namespace {

// Asks the gate to start a session on an unattended device and waits until
// the app the device started says it is ready for the key.
asio::awaitable<std::expected<void, std::string>> ask_device(core::GateConnection& conn, const AgentOptions& opts) {
  const core::ClientMsg ask{
      core::ClientMsg::ConnectDevice{opts.device, opts.key, static_cast<uint8_t>(opts.slot), false}};
  if (auto s = co_await core::send_client_msg(conn, ask); !s)
    co_return std::unexpected(core::fmt_core_error(s.error()));
  // One deadline covers the whole wait, so frames that are skipped below never extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_s);
  for (;;) {
    // Rounding up keeps a sub-millisecond remainder from reading as zero: 0.4 ms left gives 1 ms,
    // and only at or past the deadline does the count fall to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::unexpected(std::string("device: no device_ready in time"));
    core::GateRead r = co_await core::next_gate_frame(conn, left);
    // A read time-out only loops back so the deadline is checked again.
    if (std::holds_alternative<core::ReadTimedOut>(r)) continue;
    if (!std::holds_alternative<core::GateFrame>(r))
      co_return std::unexpected(std::string("device: gate connection ended"));
    const auto& frame = std::get<core::GateFrame>(r);
    // Binary frames, unparsable text and a DeviceReady for another key are skipped. Only a
    // DeviceReady with our key ends the wait well, and a gate Error ends it with its reason.
    if (frame.kind != core::FrameKind::Text) continue;
    auto msg = core::deserialize_server_msg(frame.payload);
    if (!msg) continue;
    if (auto* ready = msg->get_if<core::ServerMsg::DeviceReady>(); ready && ready->key == opts.key)
      co_return std::expected<void, std::string>{};
    if (auto* e = msg->get_if<core::ServerMsg::Error>()) co_return std::unexpected("device: " + e->reason);
  }
}

}  // namespace

asio::awaitable<std::expected<AgentPath, std::string>> establish_agent_path(AgentOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  // Port 0 lets the system choose. This same socket then serves candidate gathering, punching and
  // the finished path.
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::unexpected("bind: " + ec.message());

  auto conn = co_await core::open_gate_connection(opts.signal_url());
  if (!conn) co_return std::unexpected(core::fmt_core_error(conn.error()));
  // With no device named, the agent joins directly.
  if (!opts.device.empty()) {
    auto ready = co_await ask_device(*conn, opts);
    if (!ready) co_return std::unexpected(ready.error());
    say("DEVICE-READY " + opts.key);
  }
  auto mine = co_await transport::gather_candidates(sock, opts.stun);
  if (!mine) co_return std::unexpected("candidates: " + mine.error().message());

  AgentPath out;
  core::Candidates advertised{mine->public_addr, mine->local_addr};
  std::unique_ptr<testpeers::LossyUdpProxy> relay_proxy;
  if (opts.loss > 0 && !opts.no_punch) {
    // The target reaches us only through the proxy's client side; we reach it
    // through the proxy's server side.
    auto own = udp::endpoint(asio::ip::address_v4::loopback(), sock.local_endpoint().port());
    auto p = testpeers::LossyUdpProxy::start(own, {.seed = opts.loss_seed});
    if (!p) co_return std::unexpected("proxy: " + p.error());
    out.proxy = std::move(*p);
    // Public and local are both the proxy's client side, so whichever candidate the target tries
    // crosses the proxy's loss.
    advertised = {format_addr(out.proxy->client_side_addr()), format_addr(out.proxy->client_side_addr())};
  }
  say(fmt::format("CANDIDATES public={} local={}", advertised.public_addr, advertised.local_addr));

  const core::ClientMsg join{core::ClientMsg::Join{opts.key, advertised}};
  if (auto s = co_await core::send_client_msg(*conn, join); !s)
    co_return std::unexpected(core::fmt_core_error(s.error()));
  // The gate connection is reset right after this wait, whether or not a peer came, so it is gone
  // before the path work starts.
  auto peer = co_await core::wait_for_peer(*conn);
  *conn = core::GateConnection();
  if (!peer) co_return std::unexpected(core::fmt_core_error(peer.error()));
  say(fmt::format("PEER public={} local={}", peer->candidates.public_addr, peer->candidates.local_addr));
  auto peer_public = transport::parse_socket_addr(peer->candidates.public_addr);
  auto peer_local = transport::parse_socket_addr(peer->candidates.local_addr);
  // Both candidates must parse; either one bad ends the run.
  if (!peer_public || !peer_local) co_return std::unexpected("bad peer candidates");

  core::SessionPsk psk = peer->psk;
  std::string resume = peer->resume;
  std::string relay_addr = opts.relay;
  // Starts as a "not tried" punch error; every branch below overwrites it.
  std::expected<core::EstablishedPath, CoreError> path = std::unexpected(CoreError::punch("not tried"));
  if (opts.no_punch) {
    // Without punching, the proxy goes in front of the relay instead, and the relay address
    // becomes its client side, so relay traffic crosses the lossy link.
    if (opts.loss > 0) {
      auto relay_ep = transport::parse_or_resolve(opts.relay);
      if (!relay_ep) co_return std::unexpected("relay address: " + relay_ep.error().message());
      auto p = testpeers::LossyUdpProxy::start(*relay_ep, {.seed = opts.loss_seed});
      if (!p) co_return std::unexpected("proxy: " + p.error());
      out.proxy = std::move(*p);
      relay_addr = format_addr(out.proxy->client_side_addr());
    }
    // The target punches for its whole deadline before it turns to the relay,
    // as a viewer whose own punching failed would: go there at the same time
    // so neither side's relay handshake wait runs out first.
    co_await transport::async_sleep(core::kPunchDeadline);
    std::string cause = "punching skipped";
    path = co_await core::finish_relay_path(std::move(sock), std::move(relay_addr), std::move(cause), std::move(psk),
                                            core::PathRole::Host, opts.key, std::move(resume));
  } else {
    udp::endpoint pub = *peer_public, local = *peer_local;
    // Decided from the peer's real public address, before the proxy swap below replaces both
    // endpoints with the proxy's server side.
    bool local_only = core::same_public_ip(mine->public_ep, pub);
    if (out.proxy) pub = local = out.proxy->server_side_addr();
    // Punch lines go to standard error, which keeps standard output for the lines tests parse.
    transport::PunchLog log = [](std::string_view line) {
      std::fprintf(stderr, "[agent] %.*s\n", int(line.size()), line.data());
    };
    auto punched =
        co_await transport::run_punch_attempt(core::kPunchDeadline, sock, pub, local, local_only, std::move(log));
    if (punched) {
      path = co_await core::finish_direct_path(std::move(sock), *punched, std::move(psk), core::PathRole::Host,
                                               opts.key, std::move(resume));
    } else {
      // A failed punch still gets a path: its error text becomes the relay step's cause.
      std::string cause = transport::format_transport_error(punched.error());
      path = co_await core::finish_relay_path(std::move(sock), std::move(relay_addr), std::move(cause), std::move(psk),
                                              core::PathRole::Host, opts.key, std::move(resume));
    }
  }
  if (!path) co_return std::unexpected(core::fmt_core_error(path.error()));
  // out.proxy, set above when loss was given, stays with the path.
  out.path = std::move(*path);
  co_return out;
}

// If the stream cannot open, stream_ stays null. started() is then false, send fails, and
// pump_until returns at once.
AgentSession::AgentSession(core::EstablishedPath path) {
  // The driver at the session's pace, as on the target's side.
  auto stream = core::open_native_road(std::make_shared<core::EstablishedPath>(std::move(path)));
  if (stream) stream_ = std::move(*stream);
}

AgentSession::~AgentSession() {
  if (stream_) stream_->close();
}

// False when there is no stream.
bool AgentSession::send(std::span<const uint8_t> message) { return stream_ && stream_->send(message); }

void AgentSession::pump_until(std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
  if (!stream_) return;
  // Each receive waits at most 100 ms, or until `until` if that is sooner, so done is checked
  // again at least that often.
  while (!(done && done()) && std::chrono::steady_clock::now() < until) {
    std::vector<uint8_t> opened;
    const auto got =
        stream_->receive(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)), opened);
    // Time-outs and a closed stream are not counted; the loop just checks done and the clock
    // again.
    if (got == transport::ReceiveStatus::Timeout || got == transport::ReceiveStatus::Closed) continue;
    // Unopened and empty messages are counted and dropped, since an empty one has no channel byte
    // to dispatch on.
    if (got == transport::ReceiveStatus::Unopened || opened.empty()) {
      ++unopened_;
      continue;
    }
    // With neither a channel handler nor a fallback, the message is dropped.
    auto h = handlers_.find(opened[0]);
    if (h != handlers_.end())
      h->second(opened);
    else if (fallback_)
      fallback_(opened);
  }
}

}  // namespace drovane::testagent

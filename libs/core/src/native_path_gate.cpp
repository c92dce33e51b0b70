/*
 * Runs a whole path establishment from the gate onward. It opens one UDP socket, connects to the
 * gate, learns its own public and local addresses through STUN, joins under the key and waits for
 * the peer's candidates and PSK. It then writes the path report and match lines, tries to punch a
 * direct path, and finishes either directly or, on punch failure, through the relay after logging
 * the cause. The same socket is passed to every step, so the STUN mapping, the punch, the
 * handshake and the relay traffic all share one local port.
 */
#include "drovane/core/native_path.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames for a
// mismatched new/delete pair in some of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "drovane/base/tmpdir.h"
#include "drovane/core/debug_files.h"
#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"

// The whole establishment from the gate's join on: a unit apart from the
// path's steps (native_path.cpp), which programs use without a gate.
namespace drovane::core {

namespace asio = boost::asio;
using transport::SteadyClock;

asio::awaitable<std::expected<EstablishedPath, CoreError>> establish_native_path(std::string signal_url,
                                                                                 std::string stun_addr,
                                                                                 std::string relay_addr,
                                                                                 std::string key, PathRole role,
                                                                                 bool self_remote) {
  // The report always names try 1, since this function makes a single attempt.
  constexpr int kTry = 1;
  auto ex = co_await asio::this_coro::executor;
  // One socket carries STUN, the punch, the handshake and the relay traffic.
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  // Binds to any address on a system-chosen port. The bind is skipped when open fails, and either
  // error ends the call.
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::unexpected(CoreError::io(std::error_code(ec)));

  auto conn = co_await open_gate_connection(signal_url);
  if (!conn) co_return std::unexpected(conn.error());
  // In self_remote mode, TargetReady for the key goes to the gate before the join.
  if (self_remote) {
    const ClientMsg ready{ClientMsg::TargetReady{key}};
    if (auto s = co_await send_client_msg(*conn, ready); !s) co_return std::unexpected(s.error());
  }
  // STUN runs on the same socket, so the public address it reports belongs to the socket the punch
  // then uses.
  auto mine = co_await transport::gather_candidates(sock, stun_addr);
  if (!mine) co_return std::unexpected(CoreError::io(std::error_code(mine.error())));
  const ClientMsg join{ClientMsg::Join{key, Candidates{mine->public_addr, mine->local_addr}}};
  if (auto s = co_await send_client_msg(*conn, join); !s) co_return std::unexpected(s.error());
  auto peer = co_await wait_for_peer(*conn);
  *conn = GateConnection();  // the gate is not needed past the peer message
  if (!peer) co_return std::unexpected(peer.error());

  // Both peer candidates must parse; a failure on either ends the attempt before any punch.
  auto peer_public = transport::parse_socket_addr(peer->candidates.public_addr);
  if (!peer_public) co_return std::unexpected(CoreError::signaling("bad peer public addr"));
  auto peer_local = transport::parse_socket_addr(peer->candidates.local_addr);
  if (!peer_local) co_return std::unexpected(CoreError::signaling("bad peer local addr"));

  PathReport report;
  report.try_number = kTry;
  report.role = role;
  report.key = key;
  report.my_public = mine->public_ep;
  report.my_local = mine->local_ep;
  report.peer_public = *peer_public;
  report.peer_local = *peer_local;
  report.same_public = same_public_ip(mine->public_ep, *peer_public);
  // Measures the milliseconds from the end of STUN gathering to now, just before the punch starts.
  report.stun_to_punch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - mine->finished).count();
  report.punch_start_ts = unix_time_text(std::chrono::system_clock::now());
  report.self_remote = self_remote;
  write_path_report(format_path_report(report));
  base::write_private_file(base::temp_file_path(kPunchLogFile), base::OpenMode::Append, format_match_lines(report));

  // Each punch log line is appended through append_punch_log.
  transport::PunchLog punch_log = [](std::string_view line) { append_punch_log(line); };
  auto punched = co_await transport::run_punch_attempt(kPunchDeadline, sock, *peer_public, *peer_local,
                                                       report.same_public, std::move(punch_log));
  // The PSK is copied out of peer; each SessionPsk copy wipes its bytes when destroyed.
  SessionPsk psk = peer->psk;
  std::string resume = std::move(peer->resume);
  if (punched)
    co_return co_await finish_direct_path(std::move(sock), *punched, std::move(psk), role, std::move(key),
                                          std::move(resume));

  // The punch failure text is logged and also carried into the relay path, where a relay resolve
  // failure quotes it.
  std::string cause = transport::format_transport_error(punched.error());
  append_path_report(fmt::format("RELAY 폴백 → 원인: {}\n", cause));
  co_return co_await finish_relay_path(std::move(sock), std::move(relay_addr), std::move(cause), std::move(psk), role,
                                       std::move(key), std::move(resume));
}

}  // namespace drovane::core

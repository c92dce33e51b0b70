#include "daemon/device_session.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/target_launch.h"
#include "daemon/wake_on_lan.h"
#include "drovane/base/service_flags.h"
#include "drovane/base/service_log.h"
#include "drovane/base/time.h"
#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"

namespace drovane::service {
namespace asio = boost::asio;
using core::ClientMsg;
using core::CoreError;
using core::FrameKind;
using core::GateFrame;
using core::ServerMsg;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, CoreError>;

namespace {

// The silence text always names the rule's 45 seconds.
constexpr int kSilenceSeconds = 45;

// Step 3: the answer to device_register, within one deadline.
asio::awaitable<Result> await_registration(core::GateConnection& conn, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = base::time_left(deadline);
    if (left.count() == 0) co_return std::unexpected(CoreError::signaling("device_register timeout"));
    core::GateRead r = co_await core::next_gate_frame(conn, left);
    if (std::holds_alternative<core::ReadTimedOut>(r))
      co_return std::unexpected(CoreError::signaling("device_register timeout"));
    if (std::holds_alternative<core::StreamEnded>(r)) co_return std::unexpected(CoreError::signaling("ws closed"));
    if (auto* f = std::get_if<core::ReadFailed>(&r)) co_return std::unexpected(CoreError::signaling(f->text));
    const auto& frame = std::get<GateFrame>(r);
    if (frame.kind == FrameKind::Close) co_return std::unexpected(CoreError::signaling("ws closed"));
    if (frame.kind != FrameKind::Text) continue;  // pings are answered by the connection
    auto msg = core::deserialize_server_msg(frame.payload);
    if (!msg) continue;
    if (msg->get_if<ServerMsg::DeviceRegistered>()) co_return Result{};
    if (auto* lf = msg->get_if<ServerMsg::LoginFailed>())
      co_return std::unexpected(lf->locked ? CoreError::locked(lf->reason) : CoreError::rejected(lf->reason));
    if (auto* e = msg->get_if<ServerMsg::Error>()) co_return std::unexpected(CoreError::rejected(e->reason));
    if (auto* dl = msg->get_if<ServerMsg::DeviceLimitExceeded>())
      co_return std::unexpected(CoreError::device_limit(dl->limit, dl->count));
  }
}

Result silent_gate() {
  return std::unexpected(
      CoreError::signaling(fmt::format("게이트 무응답 {}초 — 연결이 끊긴 것으로 봄", kSilenceSeconds)));
}

// The next tick of a periodic timer; a tick missed by more than a period (the
// session was held up by a launch) is not made up in a burst.
Clock::time_point next_tick(Clock::time_point tick, std::chrono::milliseconds period) {
  tick += period;
  const auto now = Clock::now();
  if (tick < now) tick = now + period;
  return tick;
}

}  // namespace

asio::awaitable<Result> run_device_session(DeviceSessionArgs args, const DaemonConfig& config, DaemonLines& lines) {
  const DaemonTimes& times = config.times;
  auto conn = co_await core::connect_gate_socket(args.url);
  if (!conn) co_return std::unexpected(conn.error());
  const ClientMsg reg = ClientMsg::DeviceRegister{args.login_id, args.password, args.alias,     args.device_id,
                                                  args.mac,      args.local_ip, args.subnet_key};
  auto sent = co_await core::send_client_msg(*conn, reg);
  if (!sent) co_return std::unexpected(sent.error());
  auto registered = co_await await_registration(*conn, times.register_answer);
  if (!registered) co_return registered;

  const auto start = Clock::now();
  auto heartbeat_at = start + times.heartbeat;
  auto silence_at = start + times.silence_check;
  auto last_message = start;
  const ClientMsg heartbeat = ClientMsg::DeviceHeartbeat{};

  // A write may take until the gate has been silent for the limit, and at
  // least until the next silence check: a heartbeat that falls after the
  // limit still goes out, and that check judges the silence. A write that
  // has not gone out by then (a gate that stopped reading) has failed like
  // any other: the connection is closed under it, and the session ends as
  // after a failed send, with success (a reconnect after 2 s).
  const auto bound_write = [&] {
    core::set_gate_write_limit(
        *conn, std::max(base::time_left(last_message + times.silence_limit), base::time_left(silence_at)));
  };

  for (;;) {
    if (base::stop_requested.is_set()) {
      // Best effort: the unregistration and the closing handshake share one
      // short bound, so a gate that no longer reads cannot hold the stop up.
      const auto stop_deadline = Clock::now() + times.unregister_close;
      core::set_gate_write_limit(*conn, times.unregister_close);
      const ClientMsg bye = ClientMsg::DeviceUnregister{};
      (void)co_await core::send_client_msg(*conn, bye);
      co_await core::close_gate_connection(*conn, base::time_left(stop_deadline));
      co_return Result{};
    }
    const auto now = Clock::now();
    // The silence check first when both ticks are due: it judges the silence
    // before anything more is written.
    if (now >= silence_at) {
      silence_at = next_tick(silence_at, times.silence_check);
      if (now - last_message >= times.silence_limit) co_return silent_gate();
      GateFrame ping = GateFrame::ping("");
      bound_write();
      auto pinged = co_await core::send_gate_frame(*conn, std::move(ping));
      if (!pinged) co_return Result{};
      continue;
    }
    if (now >= heartbeat_at) {
      heartbeat_at = next_tick(heartbeat_at, times.heartbeat);
      bound_write();
      auto hb = co_await core::send_client_msg(*conn, heartbeat);
      if (!hb) co_return Result{};
      continue;
    }
    // Wait for the gate until the next tick, or a short while so a stop
    // request is seen promptly.
    const auto wake = std::min({heartbeat_at, silence_at, now + times.stop_poll});
    core::GateRead r = co_await core::next_gate_frame(*conn, base::time_left(wake));
    if (std::holds_alternative<core::ReadTimedOut>(r)) continue;
    last_message = Clock::now();
    if (!std::holds_alternative<GateFrame>(r)) co_return Result{};  // ended or failed
    auto& frame = std::get<GateFrame>(r);
    switch (frame.kind) {
      case FrameKind::Close:
        co_return Result{};
      case FrameKind::Ping: {
        GateFrame pong = GateFrame::pong(std::move(frame.payload));
        // Its result is not checked as such; but a pong that could not be
        // written leaves the connection closed under it, and a connection
        // that failed ends the session with success.
        bound_write();
        auto ponged = co_await core::send_gate_frame(*conn, std::move(pong));
        if (!ponged) co_return Result{};
        continue;
      }
      case FrameKind::Pong:
      case FrameKind::Binary:
        continue;
      case FrameKind::Text:
        break;
    }
    auto msg = core::deserialize_server_msg(frame.payload);
    if (!msg) continue;
    if (auto* launch = msg->get_if<ServerMsg::DeviceLaunch>()) {
      launch_target(config.launch, args.gate, launch->key, launch->slot_no, launch->webrtc, lines);
    } else if (auto* wol = msg->get_if<ServerMsg::WolRequest>()) {
      wol_request(wol->target_mac, wol->broadcast_addr, base::admit_line(lines.wake_on_lan, "daemon"));
    }
  }
}

}  // namespace drovane::service

#include "daemon/device_session.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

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
#include "drovane/core/gate_reading.h"

namespace drovane::service {
namespace asio = boost::asio;
using core::ClientMsg;
using core::CoreError;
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
    core::GateEvent ev = co_await core::next_server_msg(conn, deadline);
    if (ev.kind == core::GateEvent::TimedOut)
      co_return std::unexpected(CoreError::signaling("device_register timeout"));
    if (ev.kind == core::GateEvent::Ended) co_return std::unexpected(ev.end_error());
    if (ev.kind != core::GateEvent::Message) continue;
    const ServerMsg& msg = *ev.message;
    if (msg.get_if<ServerMsg::DeviceRegistered>()) co_return Result{};
    if (auto* lf = msg.get_if<ServerMsg::LoginFailed>())
      co_return std::unexpected(lf->locked ? CoreError::locked(lf->reason) : CoreError::rejected(lf->reason));
    if (auto* e = msg.get_if<ServerMsg::Error>()) co_return std::unexpected(CoreError::rejected(e->reason));
    if (auto* dl = msg.get_if<ServerMsg::DeviceLimitExceeded>())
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
    core::GateEvent ev = co_await core::next_server_msg(*conn, wake);
    if (ev.kind == core::GateEvent::TimedOut) continue;
    // Any item counts against the silence, a pong answering our ping too.
    last_message = Clock::now();
    if (ev.kind == core::GateEvent::Ended) co_return Result{};
    if (ev.kind != core::GateEvent::Message) continue;
    const ServerMsg& msg = *ev.message;
    if (auto* launch = msg.get_if<ServerMsg::DeviceLaunch>()) {
      launch_target(config.launch, args.gate, launch->key, launch->slot_no, launch->webrtc, lines);
    } else if (auto* wol = msg.get_if<ServerMsg::WolRequest>()) {
      wol_request(wol->target_mac, wol->broadcast_addr, base::admit_line(lines.wake_on_lan, "daemon"));
    }
  }
}

}  // namespace drovane::service

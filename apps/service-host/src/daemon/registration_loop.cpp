/*
 * Runs the daemon's outer loop: each round loads the stored credentials, asks the entry gates
 * which gate should hold this device, caches that answer in the credentials, runs one device
 * session and then waits for a length chosen by how the session ended. discover_gate walks the
 * hosts in order through ask_one_gate, and each ask opens its own connection, sends DiscoverGate
 * and waits for one deciding answer. The exclude list is the state carried between rounds: it
 * holds only the previous session's gate, and only when that session failed with an error after
 * which the walk goes on. Every wait goes through sleep_unless_stopping, so the stop flag set by
 * the spawned signal task cuts waits short and ends the loop at the top of the next round.
 */
#include "daemon/registration_loop.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/device_session.h"
#include "daemon/signals.h"
#include "drovane/base/service_flags.h"
#include "drovane/base/service_log.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_hosts.h"
#include "drovane/core/gate_messages.h"
#include "drovane/core/gate_reading.h"
#include "state/stored_state.h"

namespace drovane::service {
namespace asio = boost::asio;
using core::ClientMsg;
using core::CoreError;
using core::CoreErrorKind;
using core::ServerMsg;
using Clock = std::chrono::steady_clock;

namespace {

// These are counts of steps of config.times.second, not fixed durations (seconds when that step is
// one second): the wait without credentials, after a clean session end, after a device-limit
// refusal, and the cap on the doubling backoff.
constexpr std::uint64_t kNoCredsWait = 30;
constexpr std::uint64_t kCleanEndWait = 2;
constexpr std::uint64_t kDeviceLimitWait = 600;
constexpr std::uint64_t kMaxBackoff = 60;

void log_daemon(std::string_view message) { base::log_line("daemon", message); }

// An error as the log shows it: its text can carry what a gate sent (a
// refusal's reason, a gate name), so it is cut.
std::string shown(const CoreError& e) { return base::cut_peer_text(fmt::format("{}", e)); }

std::string gate_url(const std::string& host) { return fmt::format("wss://{}:{}", host, core::kGateSignalPort); }

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// One gate's answer to discover_gate.
asio::awaitable<std::expected<std::string, CoreError>> ask_one_gate(const std::string& host,
                                                                    const std::vector<std::string>& exclude,
                                                                    std::chrono::milliseconds limit) {
  auto conn = co_await core::connect_gate_socket(gate_url(host));
  if (!conn) co_return std::unexpected(conn.error());
  const ClientMsg request = ClientMsg::DiscoverGate{exclude};
  auto sent = co_await core::send_client_msg(*conn, request);
  if (!sent) co_return std::unexpected(sent.error());
  // The deadline is fixed once, so messages that decide nothing never lengthen the wait beyond
  // `limit`.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    core::GateEvent ev = co_await core::next_server_msg(*conn, deadline);
    if (ev.kind == core::GateEvent::TimedOut) co_return std::unexpected(CoreError::signaling("discover timeout"));
    if (ev.kind == core::GateEvent::Ended) co_return std::unexpected(ev.end_error());
    // Events that are none of TimedOut, Ended or Message are skipped, and so are messages of any
    // other type below.
    if (ev.kind != core::GateEvent::Message) continue;
    const ServerMsg& msg = *ev.message;
    if (auto* a = msg.get_if<ServerMsg::GateAssigned>()) {
      // The name goes into creds.bin, a URL and the target app's command
      // line: anything but a host name is the gate's fault, not a gate.
      if (!is_host_name(a->server_domain))
        co_return std::unexpected(CoreError::signaling(
            fmt::format("배정 게이트 이름이 잘못됨: {}", base::quote_peer_text(a->server_domain))));
      co_return a->server_domain;
    }
    // A gate with no other gate to offer is taken itself: the asked host becomes the answer.
    if (msg.get_if<ServerMsg::GateUnavailable>()) co_return host;
    if (auto* e = msg.get_if<ServerMsg::Error>()) {
      // With hosts to avoid, a gate that cannot choose is taken itself.
      if (!exclude.empty()) co_return host;
      co_return std::unexpected(CoreError::rejected(e->reason));
    }
  }
}

}  // namespace

// Each step is timed against its own end and waited for in slices of at most 100 ms, so with a
// 1000 ms step and n = 30 the wait lasts up to about 30 seconds while the flag is looked at about
// ten times a second; n = 0 returns at once.
asio::awaitable<void> sleep_unless_stopping(std::uint64_t n, std::chrono::milliseconds step) {
  // The flag is looked at within each step too: the signal task stops the
  // runtime kSignalStopGrace after a signal, and a step may be longer.
  constexpr std::chrono::milliseconds kLook{100};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto step_end = Clock::now() + step;
    for (;;) {
      if (base::stop_requested.is_set()) co_return;
      const auto left = step_end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      timer.expires_after(std::min<Clock::duration>(left, kLook));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<std::expected<std::string, CoreError>> discover_gate(std::vector<std::string> gates,
                                                                     std::string cached_gate,
                                                                     std::vector<std::string> exclude,
                                                                     std::chrono::milliseconds answer_limit) {
  std::vector<std::string> list = gates;
  // For example, gates {a, b} with cached gate c are asked as a, b, c, while a cached gate that is
  // already a or b is not asked twice.
  if (!cached_gate.empty() && !contains(list, cached_gate)) list.push_back(cached_gate);
  // This error is returned only when there is no host to ask.
  CoreError last = CoreError::signaling("물어볼 진입점이 없음");
  for (const auto& host : list) {
    auto r = co_await ask_one_gate(host, exclude, answer_limit);
    if (r) co_return r;
    // An error after which the walk does not go on ends it at once and is returned; otherwise the
    // last such error is kept for the end.
    if (!core::walk_goes_on_after(r.error())) co_return r;
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<void> run_registration_loop(const DaemonConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_termination_signals(), asio::detached);
  const auto step = config.times.second;
  // The wait in steps after an ordinary failure. It doubles after each failure and is reset by a
  // long session, a clean end or a device-limit refusal.
  std::uint64_t backoff = 1;
  std::vector<std::string> exclude;
  DaemonLines lines(config.times);

  for (;;) {
    if (base::stop_requested.is_set()) {
      log_daemon("등록 루프 종료");
      co_return;
    }
    // A failed load and credentials that are absent or have an empty login id both lead to a wait
    // of kNoCredsWait steps and a new round.
    auto loaded = load_creds();
    if (!loaded) {
      log_daemon(fmt::format("자격 로드 실패: {}. 30초 후 재시도", loaded.error()));
      co_await sleep_unless_stopping(kNoCredsWait, step);
      continue;
    }
    if (!*loaded || (*loaded)->login_id.empty()) {
      log_daemon("저장된 자격 없음 — 설정창에서 설치 필요. 30초 후 재시도");
      co_await sleep_unless_stopping(kNoCredsWait, step);
      continue;
    }
    Creds creds = std::move(**loaded);
    const std::vector<std::string> gates = bootstrap_gates();

    auto found = co_await discover_gate(gates, creds.gate, exclude, config.times.discover_answer);
    std::string gate;
    if (found) {
      gate = std::move(*found);
      if (!exclude.empty()) log_daemon(fmt::format("디스커버리: {} 제외하고 {} 배정", exclude, gate));
    } else {
      // When every gate failed, the cached gate is used unless the last session just failed on it;
      // otherwise the first entry gate is used.
      gate = !creds.gate.empty() && !contains(exclude, creds.gate) ? creds.gate : gates.front();
      log_daemon(fmt::format("디스커버리 모두 실패({}) → {} 로 등록 시도", shown(found.error()), gate));
    }
    // The new gate is saved only when it differs from the cached one; a failed save is logged, and
    // the round goes on with the new gate in memory.
    if (gate != creds.gate) {
      log_daemon(fmt::format("디스커버리: 배정 게이트 {} → {} (creds 갱신)", creds.gate, gate));
      creds.gate = gate;
      if (auto saved = save_creds(creds); !saved)
        log_daemon(fmt::format("creds 저장 실패(배정 캐시 반영 안 됨): {}", saved.error()));
    }

    const std::string url = gate_url(gate);
    log_daemon(fmt::format("등록 시도 {} alias={} → {}", creds.login_id, creds.alias, url));
    log_daemon("net 정보 mac=None ip=None subnet=None");
    const auto session_started = Clock::now();
    DeviceSessionArgs args{gate,         url,          creds.login_id, creds.password, creds.alias, creds.device_id,
                           std::nullopt, std::nullopt, std::nullopt};
    auto result = co_await run_device_session(std::move(args), config, lines);
    // A session that lasted at least long_session resets the backoff even when it failed, so a
    // single failure after hours of work waits only one step.
    if (Clock::now() - session_started >= config.times.long_session) backoff = 1;

    // The exclusion lasts one discovery: it is cleared each round and refilled only from this
    // session's error.
    exclude.clear();
    if (!result && core::walk_goes_on_after(result.error())) exclude.push_back(gate);

    // After a clean end, the loop skips the wait when a stop was requested, and the check at the
    // top of the loop then returns.
    if (result) {
      backoff = 1;
      if (base::stop_requested.is_set()) continue;
      log_daemon("WSS 종료 — 2초 후 재연결");
      co_await sleep_unless_stopping(kCleanEndWait, step);
      continue;
    }
    const CoreError& e = result.error();
    switch (e.kind) {
      case CoreErrorKind::DeviceLimit:
        log_daemon(fmt::format("등록 한도 초과({}/{}대) — 10분 후 재시도", e.count, e.limit));
        backoff = 1;
        co_await sleep_unless_stopping(kDeviceLimitWait, step);
        break;
      // A locked login deletes the stored credentials and ends the loop without waiting; the
      // registration loop does not start again on its own.
      case CoreErrorKind::Locked:
        log_daemon(fmt::format("로그인 잠금 — 로그아웃: {}", base::cut_peer_text(e.text)));
        delete_creds();
        log_daemon("등록 루프 종료");
        co_return;
      default:
        log_daemon(fmt::format("등록 실패: {}. {}초 후 재시도", shown(e), backoff));
        co_await sleep_unless_stopping(backoff, step);
        // Starting from 1, the waits run 1, 2, 4, 8, 16, 32, then 60 for each later failure.
        backoff = std::min(backoff * 2, kMaxBackoff);
        break;
    }
  }
}

}  // namespace drovane::service

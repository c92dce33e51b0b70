#include "drovane/core/browser_signalling.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/base/text.h"
#include "drovane/core/debug_files.h"
#include "drovane/core/errors.h"
#include "drovane/protocol/codec.h"
#include "drovane/webrtc/offer_check.h"
#include "drovane/webrtc/sdp.h"

namespace drovane::core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

void log_main(std::string_view message) { base::debug_log("main", message); }

// Whether the text is an offer this road can take, before any connection is
// built for it: an SDP text, of the shape webrtcbin handles safely.
std::expected<void, std::string> check_browser_offer(std::string_view text) {
  if (auto ok = webrtc::check_sdp_text(text); !ok) return ok;
  if (auto ok = webrtc::check_offer(text); !ok) return std::unexpected(ok.error());
  return {};
}

struct Negotiated {
  webrtc::PeerConnectionHandle pc;
  std::string answer;
};

// A connection of the given generation, answered for the offer; closed again
// when the answer fails.
asio::awaitable<std::expected<Negotiated, std::string>> negotiate(std::shared_ptr<webrtc::WebRtcPeer> peer,
                                                                  std::uint64_t generation, std::string offer) {
  using R = std::expected<Negotiated, std::string>;
  auto pc = co_await webrtc::create_peer_connection(peer, generation);
  if (!pc) co_return R(std::unexpect, pc.error());
  auto answer = co_await (*pc)->accept_offer(std::move(offer));
  if (!answer) {
    webrtc::close_peer_connection_task(*pc);
    co_return R(std::unexpect, answer.error());
  }
  co_return Negotiated{*pc, std::move(*answer)};
}

// The steps of a recovery offer up to its answer; the error is the cause.
asio::awaitable<std::expected<std::string, std::string>> follow_recovery_offer(
    const std::shared_ptr<webrtc::WebRtcPeer>& peer, std::string offer) {
  using R = std::expected<std::string, std::string>;
  auto current = peer->current_connection();
  if (!current) co_return R(std::unexpect, "재협상: 연결 전");
  if (auto ok = check_browser_offer(offer); !ok)
    co_return R(std::unexpect, fmt::format("re-offer 파싱: {}", ok.error()));

  if (classify_recovery_offer(offer, current->remote_description()) == RecoveryKind::IceRestart) {
    append_webrtc_state_log(
        fmt::format("재협상: 브라우저 ICE 재시작 offer 수신(후보 {}개)", count_candidate_lines(offer)));
    dump_debug_file(kReofferCopyFile, offer);
    // webrtcbin of GStreamer 1.22 cannot restart ICE on a negotiated
    // connection; the browser is told nothing new and keeps the old path.
    co_return R(std::unexpect, "ICE 재시작 미지원(webrtcbin 1.22)");
  }

  // Replacement: the new connection carries the next generation; the counter
  // itself moves only once the connection is in place, so a replacement that
  // fails leaves the old connection able to end the session.
  const std::uint64_t generation = peer->current_generation() + 1;
  append_webrtc_state_log(
      fmt::format("연결 교체: 브라우저 새 연결 offer(후보 {}개) → 세대 {}", count_candidate_lines(offer), generation));
  dump_debug_file(kReofferCopyFile, offer);
  auto made = co_await negotiate(peer, generation, std::move(offer));
  if (!made) {
    append_webrtc_state_log(fmt::format("연결 교체 실패: {}", made.error()));
    co_return R(std::unexpect, made.error());
  }
  append_webrtc_state_log(
      fmt::format("연결 교체: answer 생성(후보 {}개), 옛 연결 닫음", count_lines_mentioning_candidates(made->answer)));
  auto old = co_await peer->install_connection(made->pc);
  webrtc::close_peer_connection_task(std::move(old));
  dump_debug_file(kReanswerCopyFile, made->answer);
  co_return std::move(made->answer);
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> run_browser_signalling_on(SignallingLink& link,
                                                                          BrowserSignallingParams params) {
  using R = std::expected<void, CoreError>;
  const std::string key = params.key;

  // ---- join, then the browser's offer within 300 s of the join
  {
    ClientMsg join = ClientMsg::WebRtcJoin{key};
    if (auto sent = co_await link.send(std::move(join)); !sent) co_return R(std::unexpect, sent.error());
  }
  const auto deadline = link.now() + kOfferWaitLimit;
  std::string offer;
  for (;;) {
    GateEvent ev = co_await next_server_msg(link, deadline);
    if (ev.kind == GateEvent::TimedOut)
      co_return R(std::unexpect, CoreError::signaling(std::string(kOfferWaitTimeoutText)));
    if (ev.kind == GateEvent::Ended) co_return R(std::unexpect, ev.end_error());
    if (ev.kind != GateEvent::Message) continue;
    auto& msg = ev.message;
    if (auto* o = msg->get_if<ServerMsg::WebRtcOffer>()) {
      offer = std::move(o->sdp);
      break;
    }
    if (auto* e = msg->get_if<ServerMsg::Error>()) co_return R(std::unexpect, CoreError::rejected(e->reason));
  }

  // ---- the first connection and its answer
  dump_debug_file(kOfferCopyFile, offer);
  if (auto ok = check_browser_offer(offer); !ok)
    co_return R(std::unexpect, CoreError::crypto(fmt::format("webrtc accept: offer 파싱: {}", ok.error())));
  auto peer = webrtc::WebRtcPeer::create(params.runtime, params.ice, params.callbacks, params.timeouts);
  auto made = co_await negotiate(peer, peer->current_generation(), std::move(offer));
  if (!made) co_return R(std::unexpect, CoreError::crypto(fmt::format("webrtc accept: {}", made.error())));
  dump_debug_file(kAnswerCopyFile, made->answer);
  base::for_each_line(made->answer, [](std::string_view line) {
    if (line.find("candidate") != std::string_view::npos) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      fmt::print(stderr, "[webrtc] answer {}\n", line);
    }
  });
  {
    ClientMsg answer = ClientMsg::WebRtcAnswer{key, made->answer};
    if (auto sent = co_await link.send(std::move(answer)); !sent) {
      // Never put in place, so closing it cannot end a session that never began.
      webrtc::close_peer_connection_task(made->pc);
      co_return R(std::unexpect, sent.error());
    }
  }
  (void)co_await peer->install_connection(made->pc);
  if (params.on_started) params.on_started(peer);

  // ---- the session: heartbeats, the browser's messages, until the gate goes
  auto closed = [&]() -> R {
    if (params.on_signalling_closed) params.on_signalling_closed();
    return {};
  };
  auto next_heartbeat = link.now();  // the first one at once
  for (;;) {
    if (link.now() >= next_heartbeat) {
      ClientMsg heartbeat = ClientMsg::SessionHeartbeat{key};
      if (auto sent = co_await link.send(std::move(heartbeat)); !sent) co_return closed();
      next_heartbeat += kSessionHeartbeatInterval;
      // After a long stall the beat goes on from now rather than catching up.
      if (next_heartbeat <= link.now()) next_heartbeat = link.now() + kSessionHeartbeatInterval;
    }
    GateEvent ev = co_await next_server_msg(link, next_heartbeat);
    if (ev.kind == GateEvent::Ended) co_return closed();
    if (ev.kind != GateEvent::Message) continue;
    auto& msg = ev.message;
    if (msg->get_if<ServerMsg::Error>()) co_return closed();
    if (auto* ice = msg->get_if<ServerMsg::WebRtcIce>()) {
      // The browser sends no candidates worth applying (they travel inside
      // its offers); "diag:" lines are its diagnostics.
      constexpr std::string_view kDiag = "diag:";
      if (std::string_view(ice->candidate).starts_with(kDiag))
        log_main(fmt::format("(webrtc)브라우저 진단: {}",
                             clean_diag_text(std::string_view(ice->candidate).substr(kDiag.size()))));
      continue;
    }
    if (auto* o = msg->get_if<ServerMsg::WebRtcOffer>()) {
      log_main("(webrtc)브라우저 복구 offer 수신(네트워크 전환) → 연결 교체/ICE 재시작");
      auto answer = co_await follow_recovery_offer(peer, std::move(o->sdp));
      if (!answer) {
        log_main(fmt::format("(webrtc)재협상 실패: renegotiate: {}", answer.error()));
        continue;
      }
      ClientMsg reply = ClientMsg::WebRtcAnswer{key, std::move(*answer)};
      if (auto sent = co_await link.send(std::move(reply)); !sent) co_return closed();
      log_main("(webrtc)복구 answer 송신 — 새 경로 찾는 중");
    }
  }
}

}  // namespace drovane::core

#include "webrtc/webrtc_session.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "capture/capture_loop.h"
#include "drovane/base/channel.h"
#include "drovane/base/thread.h"
#include "drovane/core/browser_signalling.h"
#include "drovane/webrtc/stats.h"
#include "files/relay_quota.h"
#include "media/audio_switch.h"
#include "session/exit.h"
#include "session/session_threads.h"
#include "shell/app_log.h"
#include "webrtc/webrtc_sinks.h"

// The browser road's session on a gate connection, apart from its routes and
// end triggers (webrtc_session.cpp), which do not link the gate client.
namespace drovane::target {

namespace asio = boost::asio;

namespace {

void log_main(std::string_view line) { app_debug_log("main", line); }

// What the signalling delivers once: the peer whose first answer went out, or
// why no session came about. Closed when the signalling task ends.
using SignallingResult = std::variant<std::shared_ptr<webrtc::WebRtcPeer>, std::string>;
using ResultChannel = base::Channel<SignallingResult>;

asio::awaitable<void> signalling_task(core::BrowserSignallingParams params, std::shared_ptr<std::atomic<bool>> started,
                                      std::shared_ptr<ResultChannel> result) {
  params.on_started = [started, result](std::shared_ptr<webrtc::WebRtcPeer> peer) {
    started->store(true, std::memory_order_release);
    (void)result->send(std::move(peer));
  };
  params.on_signalling_closed = [] { on_signalling_closed(); };
  auto r = co_await core::run_browser_signalling(std::move(params));
  if (r) co_return;
  const std::string text = core::fmt_core_error(r.error());
  log_main(fmt::format("(session_unix)시그널링 실패: {}", text));
  if (started->load(std::memory_order_acquire)) {
    // The session was running and has lost its signalling.
    start_session_end_thread();
    co_return;
  }
  (void)result->send(text);
}

}  // namespace

std::string run_webrtc_session(WebRtcSessionInputs in, const asio::any_io_executor& runtime) {
  // 1. What the callbacks reach, before anything else.
  auto targets = std::make_shared<WebRtcRouteTargets>();
  targets->chat_inbox = in.chat_inbox;
  targets->agent_info = in.agent_info;
  webrtc::WebRtcCallbacks callbacks;
  callbacks.message_route = [targets](const std::string& label, std::vector<uint8_t> message) {
    route_data_channel_message(*targets, label, message);
  };
  callbacks.keyframe_request = [control = targets->control] { control->keyframe_request.store(1); };
  callbacks.dead_connection = [] { on_webrtc_dead(); };

  // 2.-4. The signalling until it delivers a peer or gives up.
  send_gui_event(in.events, gui_event::Status{"상담원의 연결을 기다리는 중..."});
  auto result = std::make_shared<ResultChannel>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  core::BrowserSignallingParams params;
  params.signal_url = in.signal_url;
  params.key = in.key;
  params.ice = in.ice;
  params.callbacks = std::move(callbacks);
  params.runtime = runtime;
  asio::co_spawn(asio::make_strand(runtime), signalling_task(std::move(params), started, result),
                 [result, started](std::exception_ptr e) {
                   if (e && started->load(std::memory_order_acquire)) {
                     log_main("(session_unix)시그널링 실패: 예외");
                     start_session_end_thread();
                   }
                   // Without a result sent, the waiting session learns that none will come.
                   result->close();
                 });
  std::optional<SignallingResult> got = result->recv();
  if (!got) return "상담원과 연결하지 못했습니다.";
  if (auto* error = std::get_if<std::string>(&*got)) return *error;
  std::shared_ptr<webrtc::WebRtcPeer> peer = std::get<std::shared_ptr<webrtc::WebRtcPeer>>(std::move(*got));

  log_main(fmt::format("(session_unix)WebRTC 세션 시작 inject={} — answer 회신, 연결 수립 대기", in.inject));

  // 6.-7. The data sink and its tasks; the window's closing goes through it.
  std::shared_ptr<WebRtcDataSink> sink = start_webrtc_data_sink(runtime, peer);
  register_exit_sink(sink);

  // 8.-12. The session threads and the slots the route waits on.
  auto quota = std::make_shared<RelayQuota>(false);
  if (std::optional<FileServiceHandle> files = start_file_service(sink, quota, *in.desktop))
    targets->files.set(std::move(*files));
  else
    log_main("스레드 시작 실패: file-service");
  if (std::shared_ptr<ClipQueue> clip = start_clipboard_worker(sink, quota, *in.desktop))
    targets->clip.set(ClipRoute{std::move(clip), sink});
  else
    log_main("스레드 시작 실패: clipboard");
  start_session_thread("remote-audio", [audio = targets->control->audio] { audio_encoder_loop(*audio); });
  const ChatSink chat{sink, true};
  targets->reply.set(chat);

  // 13.-14. The agent's "control" and "chat" channels; the session goes on
  // without them, and what is meant for a missing channel is dropped.
  const ChannelWait wait = wait_for_channels([&] { return wait_control_channel(*peer); },
                                             [] { return std::chrono::steady_clock::now(); },
                                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  log_main(fmt::format("(session_unix)DataChannel 준비={} ({}ms)", wait.ready, wait.elapsed.count()));

  // 15.-18.
  send_gui_event(in.events, gui_event::Connected{"webrtc", "browser"});
  send_control_message(*sink, protocol::opening_control_message());
  start_session_thread("chat-send", [outbox = std::move(in.chat_outbox), chat]() mutable {
    chat_send_thread_entry(std::move(outbox), chat);
  });
  start_session_thread("webrtc-stats", [peer] { webrtc::stats_reporter_thread_entry(peer); });
  start_session_thread("webrtc-watch", [peer] {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(kAgentSilenceCheck);
      const auto watched = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (agent_gone_silent(webrtc::take_stats_snapshot(*peer), watched)) {
        log_main(fmt::format("(session_unix)상담원 신호 {}s 이상 없음", kAgentSilenceLimit.count()));
        on_webrtc_dead();
        return;
      }
    }
  });

  // 19.-21. The video for the rest of the process.
  std::unique_ptr<WebRtcVideoSink> video = start_webrtc_video_sink(runtime, peer);
  CaptureLoopDeps deps = capture_loop_deps(in.desktop);
  capture_encode_loop(*video, chat, *in.chat_inbox, *targets->control, *targets->input_route, in.inject,
                      kWebRtcStartBitrate, false, deps);
  keepalive_sleep_loop();
}

}  // namespace drovane::target

// The native road once the path is up: the secure stream, the sealed
// sinks, the session threads and, on the worker's own thread, the capture
// loop. Nothing here is ever torn down: the process ends through the exit
// routines, and every thread shares what it uses by reference counting.
#include "native/native_session.h"

#include <fmt/format.h>

#include "capture/capture_loop.h"
#include "clip/clipboard.h"
#include "drovane/base/thread.h"
#include "drovane/core/native_road.h"
#include "drovane/transport/udp_util.h"
#include "files/file_service.h"
#include "files/relay_quota.h"
#include "input/input_route.h"
#include "media/audio_switch.h"
#include "native/native_road.h"
#include "native/native_video_sink.h"
#include "session/control.h"
#include "session/exit.h"
#include "session/session_threads.h"
#include "shell/app_log.h"

namespace drovane::target {

namespace {

void log_main(std::string_view line) { app_debug_log("main", line); }

}  // namespace

uint32_t start_bitrate(bool relayed) { return relayed ? kRelayedStartBitrate : kDirectStartBitrate; }

void run_native_session(core::EstablishedPath established, SessionParams params, const GuiEventSender& events) {
  // The path is shared by the driver (socket), the sinks (Noise state) and the
  // handshake answer, for the life of the process.
  auto path = std::make_shared<core::EstablishedPath>(std::move(established));
  const std::string peer_text = transport::format_addr(path->peer_addr);
  const bool relayed = path->relayed;

  log_main(fmt::format("연결됨 경로={} 상대={}", path->path, peer_text));
  send_gui_event(events, gui_event::Connected{std::string(path->path), peer_text});

  const uint32_t bitrate = start_bitrate(relayed);
  if (relayed)
    log_main(fmt::format("릴레이 경유 연결 — 비트레이트 {}로 낮춤·fps {} 캡(서버 부하 절감)", bitrate,
                         kRelayedFrameRateCap));

  auto stream = core::open_native_road(path);
  if (!stream) {
    const std::string text = fmt::format("KCP 시작 실패: {}", stream.error());
    log_main(text);
    send_gui_event(events, gui_event::Failed{text});
    return;
  }

  log_main(fmt::format("(session_unix)세션 시작 inject={} bitrate={} relayed={}", params.inject, bitrate, relayed));

  const std::shared_ptr<transport::NoiseChannel>& noise = (*stream)->noise();
  const transport::CountedQueue counted = (*stream)->outgoing();
  auto sink = std::make_shared<NativeDataSink>(noise, counted);
  register_exit_sink(sink);
  send_control_message(*sink, protocol::opening_control_message());

  auto control = std::make_shared<SessionControlState>();
  auto input_route = std::make_shared<InputRoute>();
  auto quota = std::make_shared<RelayQuota>(relayed);
  const ChatSink chat{sink, false};

  start_session_thread("chat-send", [outbox = std::move(params.chat_outbox), chat]() mutable {
    chat_send_thread_entry(std::move(outbox), chat);
  });
  std::optional<FileServiceHandle> files = start_file_service(sink, quota, *params.desktop);
  if (!files) log_main("스레드 시작 실패: file-service");
  std::shared_ptr<ClipQueue> clip = start_clipboard_worker(sink, quota, *params.desktop);
  if (!clip) log_main("스레드 시작 실패: clipboard");
  start_session_thread("remote-audio", [audio = control->audio] { audio_encoder_loop(*audio); });

  NativeReceiveInputs rx;
  rx.stream = *stream;
  rx.control = control;
  rx.agent_info = params.agent_info;
  rx.sink = sink;
  rx.chat_inbox = params.chat_inbox;
  rx.route_input = [input_route](std::span<const uint8_t> m) { input_route->forward(m); };
  if (files) {
    rx.route_file = [handle = std::move(*files)](std::span<const uint8_t> m) { decode_file_request(handle, m); };
  }
  if (clip) {
    rx.route_clip = [clip, sink](std::span<const uint8_t> m) { route_clip_message(*clip, m, sink.get()); };
  }
  start_session_thread("native-recv", [rx = std::move(rx)]() mutable { native_receive_thread_entry(std::move(rx)); });

  NativeVideoSink video(noise, counted);
  CaptureLoopDeps deps = capture_loop_deps(params.desktop);
  capture_encode_loop(video, chat, *params.chat_inbox, *control, *input_route, params.inject, bitrate, relayed, deps);
  keepalive_sleep_loop();
}

}  // namespace drovane::target

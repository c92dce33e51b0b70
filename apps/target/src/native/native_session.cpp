// The native road once the path is up: the secure stream and its sinks, and
// the session on top, whose capture loop runs on the worker's own thread. In
// the app nothing here is ever torn down: the process ends through the exit
// routines.
#include "native/native_session.h"

#include <fmt/format.h>

#include "drovane/core/native_road.h"
#include "drovane/transport/udp_util.h"
#include "log/app_log.h"
#include "native/native_receive.h"
#include "native/native_video_sink.h"
#include "shell/exit_routines.h"
#include "road/session.h"

namespace drovane::target {

namespace {

void log_main(std::string_view line) { app_debug_log("main", line); }

}  // namespace

uint32_t start_bitrate(bool relayed) { return relayed ? kRelayedStartBitrate : kDirectStartBitrate; }

void run_native_session(core::EstablishedPath established, SessionParams params, const GuiEventSender& events,
                        SessionEnding ending) {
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

  auto opened = core::open_native_road(path);
  if (!opened) {
    const std::string text = fmt::format("KCP 시작 실패: {}", opened.error());
    log_main(text);
    send_gui_event(events, gui_event::Failed{text});
    return;
  }
  const std::shared_ptr<transport::SecureStream> stream = std::move(*opened);

  log_main(fmt::format("(session_unix)세션 시작 inject={} bitrate={} relayed={}", params.inject, bitrate, relayed));

  // Silence ends the session on the receive loop's own thread.
  Session session(std::move(params), /*plain_text_chat=*/false,
                  ending.on_dead ? std::move(ending.on_dead) : [] { end_session_and_exit(); },
                  ending.stop.stop_possible() ? SessionThreads::Joined : SessionThreads::Detached);
  const std::stop_callback on_stop(ending.stop, [&session] { session.stop(); });
  session.attach_road(SessionRoad{
      .data = std::make_shared<NativeDataSink>(stream),
      .make_video = [stream] { return std::make_unique<NativeVideoSink>(stream); },
      .relayed = relayed,
      .start_bitrate = bitrate,
      .close = [stream] { stream->close(); },
  });
  session.register_for_exit();
  session.send_opening_control_message();
  session.enable_replies();
  session.start_chat_sender();
  session.start_file_service();
  session.start_clipboard_worker();
  session.start_remote_audio();
  NativeReceiveInputs rx;
  rx.stream = stream;
  rx.route = [&session](protocol::ChannelId channel, std::span<const uint8_t> m) { session.route(channel, m); };
  rx.on_silence = [&session] { session.dead(); };
  session.start_thread("native-recv",
                       [rx = std::move(rx)](std::stop_token stop) { native_receive_thread_entry(rx, stop); });
  session.run_capture_loop();
  session.keep_alive();
}

}  // namespace drovane::target

// The native road once the path is up: the secure stream and its sinks, and
// the session on top, whose capture loop runs on the worker's own thread. In
// the app nothing here is ever torn down: the process ends through the exit
// routines.
#include "native/native_session.h"

#include <fmt/format.h>

#include "drovane/core/native_road.h"
#include "drovane/transport/udp_util.h"
#include "log/app_log.h"
#include "native/native_data_sink.h"
#include "native/native_receive.h"
#include "native/native_video_sink.h"
#include "session/road.h"

namespace drovane::target {

namespace {

void log_main(std::string_view line) { app_debug_log("main", line); }

class NativeRoad final : public Road {
 public:
  NativeRoad(core::EstablishedPath path, const GuiEventSender& events)
      // The path is shared by the driver (socket), the sinks (Noise state)
      // and the handshake answer, for the life of the process.
      : path_(std::make_shared<core::EstablishedPath>(std::move(path))), events_(events) {}

  bool plain_text_chat() const override { return false; }
  Opening opening() const override { return Opening::BeforeSessionThreads; }

  std::optional<RoadSinks> open(Session& session) override {
    const std::string peer_text = transport::format_addr(path_->peer_addr);
    const bool relayed = path_->relayed;
    log_main(fmt::format("연결됨 경로={} 상대={}", path_->path, peer_text));
    send_gui_event(events_, gui_event::Connected{std::string(path_->path), peer_text});

    const uint32_t bitrate = start_bitrate(relayed);
    if (relayed)
      log_main(fmt::format("릴레이 경유 연결 — 비트레이트 {}로 낮춤·fps {} 캡(서버 부하 절감)", bitrate,
                           kRelayedFrameRateCap));

    auto opened = core::open_native_road(path_);
    if (!opened) {
      const std::string text = fmt::format("KCP 시작 실패: {}", opened.error());
      log_main(text);
      send_gui_event(events_, gui_event::Failed{text});
      return std::nullopt;
    }
    stream_ = std::move(*opened);

    log_main(
        fmt::format("(session_unix)세션 시작 inject={} bitrate={} relayed={}", session.inject(), bitrate, relayed));
    return RoadSinks{
        .data = std::make_shared<NativeDataSink>(stream_),
        .make_video = [stream = stream_] { return std::make_unique<NativeVideoSink>(stream); },
        .relayed = relayed,
        .close = [stream = stream_] { stream->close(); },
    };
  }

  // The agent is ready once the path is up: nothing to wait for.
  void wait_for_agent(Session&) override {}

  void start_threads(Session& session) override {
    NativeReceiveInputs rx;
    rx.stream = stream_;
    rx.route = [&session](protocol::ChannelId channel, std::span<const uint8_t> m) { session.route(channel, m); };
    // Silence ends the session on the receive loop's own thread.
    rx.on_silence = [&session] { session.end_on_this_thread(); };
    session.start_thread("native-recv",
                         [rx = std::move(rx)](std::stop_token stop) { native_receive_thread_entry(rx, stop); });
  }

 private:
  std::shared_ptr<core::EstablishedPath> path_;
  GuiEventSender events_;
  std::shared_ptr<transport::SecureStream> stream_;
};

}  // namespace

void run_native_session(core::EstablishedPath path, SessionParams params, const GuiEventSender& events,
                        SessionEnding ending) {
  NativeRoad road(std::move(path), events);
  (void)run_session(road, std::move(params), std::move(ending));
}

}  // namespace drovane::target

/*
 * Applies the agent's control-channel messages to the session: handle_control_message decodes one
 * message and, by its type, stores into the atomic cells the capture loop reads, replaces the
 * agent's identity, answers ListDisplays through the reply callback, or calls end_session.
 */
#include "session_parts/control_handler.h"

#include <algorithm>

#include "drovane/protocol/data_sink.h"
#include "log/app_log.h"

namespace drovane::target {

using namespace drovane::protocol;

std::optional<DisplayList> build_display_list(const SessionControlState& state) {
  const uint32_t size = state.capture_size.load();
  if (size == 0) return std::nullopt;
  DisplayList list;
  list.current = 0;
  // capture_size splits into width and height: 0x07800438 gives width 0x0780 = 1920 and height
  // 0x0438 = 1080.
  list.entries.push_back(DisplayEntry{0, static_cast<uint16_t>(size >> 16), static_cast<uint16_t>(size & 0xFFFF), 1});
  return list;
}

void send_control_message(DataSink& sink, const ControlMsg& message) {
  Bytes bytes = encode_control_message(message);
  sink.send(ChannelId::Control, bytes);
}

void handle_control_message(std::span<const uint8_t> message, SessionControlState& state, AgentInfo& agent_info,
                            const ControlReply& reply, const std::function<void()>& end_session) {
  auto decoded = decode_control_message(message);
  if (!decoded) return;

  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Message types with no branch below fall through and are ignored.
        if constexpr (std::is_same_v<T, RequestKeyFrame>) {
          state.keyframe_request.store(1);
        } else if constexpr (std::is_same_v<T, SetBitrate>) {
          state.bitrate_request.store(m.bits_per_second);
        } else if constexpr (std::is_same_v<T, SetFrameRate>) {
          // Out-of-range rates are clamped, so 5 becomes 10 and 120 becomes 60; even 0 becomes 10,
          // so the handler never stores the "not set" value.
          state.frame_rate.store(std::clamp<uint32_t>(m.frames_per_second, kMinFrameRate, kMaxFrameRate));
        } else if constexpr (std::is_same_v<T, ListDisplays>) {
          // No answer goes out while capture_size is still 0 or when no reply callback was given.
          if (auto list = build_display_list(state); list && reply) reply(*list);
        } else if constexpr (std::is_same_v<T, AgentIdentity>) {
          agent_info.replace(AgentIdentityRecord{std::move(m.agent_id), m.channel, std::move(m.controller)});
        } else if constexpr (std::is_same_v<T, SessionEnd>) {
          app_debug_log("main", "(session_unix)상담원 SessionEnd 수신 → 종료");
          if (end_session) end_session();
        } else if constexpr (std::is_same_v<T, SetAudio>) {
          app_debug_log("main", m.enabled ? "(session_unix)SetAudio true" : "(session_unix)SetAudio false");
          state.audio->store(m.enabled);
        }
      },
      *decoded);
}

}  // namespace drovane::target

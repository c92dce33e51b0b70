#pragma once
// The control channel's handler and the per-session record through which the
// agent's control messages steer the capture-and-encode loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "drovane/protocol/control.h"
#include "session_parts/shared_state.h"
#include "session_parts/sinks_fwd.h"

namespace drovane::target {

// One per session, shared by the control handler, the capture loop and
// build_display_list. Every cell is atomic: the handler stores while the
// capture loop swaps or loads on another thread.
struct SessionControlState {
  // The same cell as the remote-audio switch's flag.
  std::shared_ptr<std::atomic<bool>> audio = std::make_shared<std::atomic<bool>>(false);
  // bit/s; 0 = no request. The capture loop takes it with exchange(0).
  std::atomic<uint32_t> bitrate_request{0};
  // frames per second (10..60); 0 = not set.
  std::atomic<uint32_t> frame_rate{0};
  // width in the high 16 bits, height in the low 16 bits; 0 until the first encoder.
  std::atomic<uint32_t> capture_size{0};
  // 1 = a key picture was asked for. The capture loop takes it with exchange(0).
  std::atomic<uint8_t> keyframe_request{0};
};

inline constexpr uint32_t kMinFrameRate = 10;
inline constexpr uint32_t kMaxFrameRate = 60;

// The DisplayList describing the captured display: current 0 and one primary
// entry of capture_size; nothing while capture_size is 0.
std::optional<protocol::DisplayList> build_display_list(const SessionControlState& state);

// Encodes the message and sends it on the control channel; a message the
// road cannot deliver is lost silently.
void send_control_message(DataSink& sink, const protocol::ControlMsg& message);

// How the handler answers the agent (ListDisplays).
using ControlReply = std::function<void(const protocol::ControlMsg&)>;

// Decodes one message received on the control channel and applies it.
// Malformed and unknown messages are dropped without reply or log.
// SessionEnd calls `end_session`, which must return at once: whoever runs the
// session gives it (in the app a thread of its own ends the process).
void handle_control_message(std::span<const uint8_t> message, SessionControlState& state, AgentInfo& agent_info,
                            const ControlReply& reply, const std::function<void()>& end_session);

}  // namespace drovane::target

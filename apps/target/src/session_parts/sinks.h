#pragma once
// The two road-independent send interfaces of a session. Each road (native,
// WebRTC) has one implementation of each; every part of the session sends
// through them without knowing the road.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "drovane/protocol/data_sink.h"
#include "session_parts/sinks_fwd.h"

namespace drovane::target {

// What the capture-and-encode loop writes the encoded screen through.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // One encoded picture: its Annex-B access unit (start codes included).
  virtual void send_frame(uint32_t frame_number, std::span<const uint8_t> access_unit, bool key,
                          uint32_t timestamp_ms) = 0;
  // SPS and PPS NAL units (Annex-B) apart from the frames.
  virtual void send_parameter_sets(std::span<const uint8_t> parameter_sets) = 0;
  // Bytes waiting in the road's send queue.
  virtual size_t queued_bytes() const = 0;
  // Reads and clears the road's own request for a key picture.
  virtual bool take_keyframe_request() = 0;
  // 3 native, 1 WebRTC.
  virtual uint8_t sink_kind() const = 0;
};

inline constexpr uint8_t kNativeSinkKind = 3;
inline constexpr uint8_t kWebRtcSinkKind = 1;

}  // namespace drovane::target

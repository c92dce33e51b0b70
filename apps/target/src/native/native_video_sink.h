#pragma once
// The native road's VideoSink: each encoded picture becomes one channel 0
// packet with a 10-byte header, the parameter sets one channel 2 packet, both
// sent on the same secure stream as the native data sink.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "drovane/transport/secure_stream.h"
#include "session_parts/sinks.h"

namespace drovane::target {

// Above this many queued bytes non-key pictures are dropped (exactly this many
// still sends), so a slow path catches up with a fresh key picture instead of
// building up delay.
inline constexpr uint64_t kVideoBacklogLimit = 524'288;
// Key pictures go out whatever the backlog, up to this bound: an agent whose
// window stays shut (or who keeps asking for key pictures) would otherwise make
// the queue grow for as long as the session lasts. A key picture dropped here
// leaves the request pending, so the first one that fits restarts the picture.
inline constexpr uint64_t kKeyPictureBacklogLimit = 8 * 1024 * 1024;

class NativeVideoSink final : public VideoSink {
 public:
  explicit NativeVideoSink(std::shared_ptr<transport::SecureStream> stream);

  void send_frame(uint32_t frame_number, std::span<const uint8_t> access_unit, bool key,
                  uint32_t timestamp_ms) override;
  void send_parameter_sets(std::span<const uint8_t> parameter_sets) override;
  size_t queued_bytes() const override;
  bool take_keyframe_request() override;
  uint8_t sink_kind() const override { return kNativeSinkKind; }

 private:
  std::shared_ptr<transport::SecureStream> stream_;
  // A picture was dropped since the last request was taken.
  std::atomic<bool> frames_dropped_{false};
};

}  // namespace drovane::target

#include "native/native_video_sink.h"

#include "drovane/protocol/video.h"
#include "drovane/transport/secure_stream.h"

namespace drovane::target {

namespace {
constexpr uint8_t kVideoChannel = 0;
constexpr uint8_t kParameterSetChannel = 2;

}  // namespace

NativeVideoSink::NativeVideoSink(std::shared_ptr<transport::NoiseChannel> noise, transport::CountedQueue queue)
    : noise_(std::move(noise)), queue_(std::move(queue)) {}

void NativeVideoSink::send_frame(uint32_t frame_number, std::span<const uint8_t> access_unit, bool key,
                                 uint32_t timestamp_ms) {
  const uint64_t backlog = queued_bytes();
  if (backlog > (key ? kKeyPictureBacklogLimit : kVideoBacklogLimit)) {
    // The next round sees this through take_keyframe_request and forces an IDR picture.
    frames_dropped_->store(true);
    return;
  }
  const auto packet = protocol::build_video_packet(frame_number, access_unit, key, timestamp_ms, header_->load());
  (void)transport::seal_and_enqueue(*noise_, queue_, kVideoChannel, packet);
}

void NativeVideoSink::send_parameter_sets(std::span<const uint8_t> parameter_sets) {
  (void)transport::seal_and_enqueue(*noise_, queue_, kParameterSetChannel, parameter_sets);
}

size_t NativeVideoSink::queued_bytes() const {
  return queue_.pending_bytes ? static_cast<size_t>(queue_.pending_bytes->load()) : 0;
}

bool NativeVideoSink::take_keyframe_request() { return frames_dropped_->exchange(false); }

}  // namespace drovane::target

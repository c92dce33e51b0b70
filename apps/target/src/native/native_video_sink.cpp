#include "native/native_video_sink.h"

#include "drovane/protocol/codec.h"
#include "drovane/protocol/video.h"

namespace drovane::target {

using protocol::channel_byte;
using protocol::ChannelId;

namespace {

// The header byte of every picture this sink sends.
constexpr uint8_t kVideoHeaderByte = 0;

}  // namespace

NativeVideoSink::NativeVideoSink(std::shared_ptr<transport::SecureStream> stream) : stream_(std::move(stream)) {}

void NativeVideoSink::send_frame(uint32_t frame_number, std::span<const uint8_t> access_unit, bool key,
                                 uint32_t timestamp_ms) {
  const uint64_t limit = key ? kKeyPictureBacklogLimit : kVideoBacklogLimit;
  const auto packet = protocol::build_video_packet(frame_number, access_unit, key, timestamp_ms, kVideoHeaderByte);
  if (stream_->send(channel_byte(ChannelId::VideoFrames), packet, limit) == transport::SendStatus::Backlogged) {
    // The next round sees this through take_keyframe_request and forces an IDR picture.
    frames_dropped_.store(true);
  }
}

void NativeVideoSink::send_parameter_sets(std::span<const uint8_t> parameter_sets) {
  // Whatever the backlog: the pictures after them cannot be decoded without.
  (void)stream_->send(channel_byte(ChannelId::VideoParameterSets), parameter_sets);
}

size_t NativeVideoSink::queued_bytes() const { return static_cast<size_t>(stream_->queued_bytes()); }

bool NativeVideoSink::take_keyframe_request() { return frames_dropped_.exchange(false); }

}  // namespace drovane::target

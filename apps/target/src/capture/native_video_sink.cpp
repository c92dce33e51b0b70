/*
 * Frames encoded video for the native session and hands it to the sealed, counted send queue. The
 * capture loop calls send_parameter_sets before a key picture whose sets changed, then send_frame.
 * Parameter sets go on their own channel and are never dropped; video packets are dropped while
 * the queue backlog is over its limit, which raises frames_dropped_. take_keyframe_request reads
 * and clears that flag, so the loop's next round asks the encoder for a key picture.
 */
#include "capture/native_video_sink.h"

#include "session/native.h"

namespace drovane::target {

namespace {
constexpr uint8_t kVideoChannel = 0;
constexpr uint8_t kParameterSetChannel = 2;

void put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

// Layout: 4-byte big-endian frame number, 1 key byte (1 or 0), 4-byte big-endian timestamp,
// header_byte, then the access unit unchanged.
std::vector<uint8_t> build_native_video_packet(uint32_t frame_number, std::span<const uint8_t> access_unit,
                                               bool key, uint32_t timestamp_ms, uint8_t header_byte) {
  std::vector<uint8_t> packet;
  packet.reserve(access_unit.size() + kVideoPacketHeaderSize);
  put_u32_be(packet, frame_number);
  packet.push_back(key ? 1 : 0);
  put_u32_be(packet, timestamp_ms);
  packet.push_back(header_byte);
  packet.insert(packet.end(), access_unit.begin(), access_unit.end());
  return packet;
}

NativeVideoSink::NativeVideoSink(std::shared_ptr<transport::NoiseChannel> noise, transport::CountedQueue queue)
    : noise_(std::move(noise)), queue_(std::move(queue)) {}

void NativeVideoSink::send_frame(uint32_t frame_number, std::span<const uint8_t> access_unit, bool key,
                                 uint32_t timestamp_ms) {
  const uint64_t backlog = queued_bytes();
  // Key pictures are judged against their own limit, separate from other frames, so the encoder
  // can recover after drops even with some backlog.
  if (backlog > (key ? kKeyPictureBacklogLimit : kVideoBacklogLimit)) {
    // The next round sees this through take_keyframe_request and forces an IDR picture.
    frames_dropped_->store(true);
    return;
  }
  const auto packet = build_native_video_packet(frame_number, access_unit, key, timestamp_ms, header_->load());
  seal_and_queue_packet(queue_, *noise_, kVideoChannel, packet);
}

void NativeVideoSink::send_parameter_sets(std::span<const uint8_t> parameter_sets) {
  seal_and_queue_packet(queue_, *noise_, kParameterSetChannel, parameter_sets);
}

size_t NativeVideoSink::queued_bytes() const {
  // A queue without a shared byte counter reads as empty, so no frame is ever dropped for backlog.
  return queue_.pending_bytes ? static_cast<size_t>(queue_.pending_bytes->load()) : 0;
}

bool NativeVideoSink::take_keyframe_request() { return frames_dropped_->exchange(false); }

}  // namespace drovane::target

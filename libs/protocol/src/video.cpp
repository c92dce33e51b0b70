/*
 * Builds and parses video packets. The header holds a big-endian u32 frame number, a key flag
 * byte, a big-endian u32 millisecond timestamp and one header byte, with the access unit after it.
 * The parse offsets place these fields in the first ten bytes.
 */
#include "drovane/protocol/video.h"

#include "drovane/base/byte_order.h"

namespace drovane::protocol {

std::vector<std::uint8_t> build_video_packet(std::uint32_t frame_number, std::span<const std::uint8_t> access_unit,
                                             bool key, std::uint32_t timestamp_ms, std::uint8_t header_byte) {
  std::vector<std::uint8_t> packet;
  packet.reserve(access_unit.size() + kVideoPacketHeaderSize);
  base::append_be(packet, frame_number);
  packet.push_back(key ? 1 : 0);
  base::append_be(packet, timestamp_ms);
  packet.push_back(header_byte);
  packet.insert(packet.end(), access_unit.begin(), access_unit.end());
  return packet;
}

std::optional<VideoPacket> parse_video_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() < kVideoPacketHeaderSize) return std::nullopt;
  VideoPacket p;
  p.frame_number = base::load_be<std::uint32_t>(payload.data());
  p.key = payload[4] != 0;
  p.timestamp_ms = base::load_be<std::uint32_t>(payload.data() + 5);
  p.header_byte = payload[9];
  // The access unit is a view into `payload`, so the payload buffer must outlive the packet.
  p.access_unit = payload.subspan(kVideoPacketHeaderSize);
  return p;
}

}  // namespace drovane::protocol

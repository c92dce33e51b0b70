#pragma once
// The native road's video packets: channel 2 carries the parameter sets
// (Annex-B) alone; channel 0 carries one encoded picture per packet behind a
// 10-byte header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace drovane::protocol {

inline constexpr std::size_t kVideoPacketHeaderSize = 10;

// The header in front of the access unit on channel 0: frame number (u32
// big-endian), key flag (1 byte, non-zero = key), timestamp in ms since the
// target's capture loop started (u32 big-endian), one header byte.
struct VideoPacket {
  std::uint32_t frame_number = 0;
  bool key = false;
  std::uint32_t timestamp_ms = 0;
  std::uint8_t header_byte = 0;
  std::span<const std::uint8_t> access_unit;  // borrowed from the packet
};

// The whole channel 0 payload: header, then the access unit.
std::vector<std::uint8_t> build_video_packet(std::uint32_t frame_number, std::span<const std::uint8_t> access_unit,
                                             bool key, std::uint32_t timestamp_ms, std::uint8_t header_byte);

// Nothing when the packet is shorter than its header.
std::optional<VideoPacket> parse_video_packet(std::span<const std::uint8_t> payload);

}  // namespace drovane::protocol

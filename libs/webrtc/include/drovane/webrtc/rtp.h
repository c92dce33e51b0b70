#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

// RTP state of the two local tracks and the pieces the media write tasks
// build packets with. The tracks send ready RTP: the session numbers and
// stamps the packets itself; the peer connection puts in the negotiated
// payload type and its SSRC when it sends.
namespace drovane::webrtc {

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::size_t kH264MaxPayload = 1188;
inline constexpr std::uint32_t kVideoClockRate = 90000;
inline constexpr std::uint32_t kAudioClockRate = 48000;

// Random-looking starting points taken from one reading of the system clock.
struct InitialRtpStates {
  std::uint32_t video_base_timestamp = 0;  // bits 32..63 of n
  std::uint16_t video_sequence = 0;        // bits 8..23
  std::uint32_t audio_base_timestamp = 0;  // bits 16..47
  std::uint16_t audio_sequence = 0;        // bits 0..15
};
InitialRtpStates slice_initial_rtp_states(std::uint64_t n);

// Nanoseconds since the Unix epoch; 0 for a clock before the epoch.
std::uint64_t unix_epoch_nanos(std::chrono::system_clock::time_point t);

// RFC 6184 non-interleaved packetisation of one Annex-B access unit: NAL
// units that fit go out together, in order, as aggregation packets (STAP-A)
// as long as the aggregate fits, a unit without a neighbour to share with
// alone, a unit larger than a packet cut into FU-A fragments.
class H264Payloader {
 public:
  explicit H264Payloader(std::size_t max_payload = kH264MaxPayload) : max_payload_(max_payload) {}
  std::expected<std::vector<std::vector<std::uint8_t>>, std::string> payload(
      std::span<const std::uint8_t> access_unit) const;

 private:
  std::size_t max_payload_;
};

struct VideoRtpState {
  std::chrono::steady_clock::time_point start;
  std::uint32_t base_timestamp = 0;
  std::uint16_t next_sequence = 0;
  H264Payloader payloader;
};

struct AudioRtpState {
  std::chrono::steady_clock::time_point start;
  std::uint32_t base_timestamp = 0;
  std::uint16_t next_sequence = 0;
  std::uint32_t continuation_timestamp = 0;
  bool continuation_valid = false;
};

// The fixed header of an RTP packet: version 2 and, as RTP and RTCP share
// the transport, a packet type outside RTCP's 192..223; nothing otherwise.
struct RtpHeaderFields {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};
std::optional<RtpHeaderFields> read_rtp_header(std::span<const std::uint8_t> packet);

// Version 2, no padding, no extension, no CSRC, payload type 0, SSRC 0.
std::vector<std::uint8_t> build_rtp_packet(bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                                           std::span<const std::uint8_t> payload);

}  // namespace drovane::webrtc

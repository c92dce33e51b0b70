/*
 * Prepares outgoing RTP and reads back incoming headers. One 64-bit number is sliced into starting
 * timestamps and sequence numbers for video and audio. An H.264 Annex-B access unit becomes RTP
 * payloads: small NAL units go out alone or aggregated as STAP-A, and large ones are split as
 * FU-A. build_rtp_packet puts a header before each payload, and read_rtp_header parses the basic
 * fields and rejects RTCP.
 */
#include "drovane/webrtc/rtp.h"

#include <algorithm>
#include <optional>

#include "drovane/base/byte_order.h"
#include "drovane/codec/h264.h"

namespace drovane::webrtc {

// The slices overlap. For n = 0x0123456789ABCDEF: video timestamp 0x01234567, video sequence
// 0xABCD, audio timestamp 0x456789AB, audio sequence 0xCDEF.
InitialRtpStates slice_initial_rtp_states(std::uint64_t n) {
  InitialRtpStates s;
  s.video_base_timestamp = static_cast<std::uint32_t>(n >> 32);
  s.video_sequence = static_cast<std::uint16_t>(n >> 8);
  s.audio_base_timestamp = static_cast<std::uint32_t>(n >> 16);
  s.audio_sequence = static_cast<std::uint16_t>(n);
  return s;
}

std::uint64_t unix_epoch_nanos(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Times before the epoch are clamped to 0 rather than wrapping.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> H264Payloader::payload(
    std::span<const std::uint8_t> au) const {
  std::vector<std::vector<std::uint8_t>> out;
  // Units that fit go out together as one aggregation packet (STAP-A): a
  // picture of several small slices is one packet, not one per slice.
  std::vector<std::span<const std::uint8_t>> group;
  // This counts the bytes the STAP-A would take: one header byte, plus for each unit a two-byte
  // length and the unit itself.
  std::size_t group_size = 1;  // the STAP-A header
  auto flush = [&] {
    // A lone unit is sent as a single NAL unit packet, which avoids the aggregation overhead.
    if (group.size() == 1) {
      out.emplace_back(group[0].begin(), group[0].end());
    } else if (group.size() > 1) {
      // The aggregate's F bit is the OR of the units' F bits, its NRI is the largest of theirs,
      // and its type is 24.
      std::uint8_t f = 0, nri = 0;
      for (const auto& nal : group) {
        f |= nal[0] & 0x80;
        nri = std::max<std::uint8_t>(nri, nal[0] & 0x60);
      }
      std::vector<std::uint8_t> stap;
      stap.reserve(group_size);
      stap.push_back(static_cast<std::uint8_t>(f | nri | 24));
      for (const auto& nal : group) {
        stap.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
        stap.push_back(static_cast<std::uint8_t>(nal.size()));
        stap.insert(stap.end(), nal.begin(), nal.end());
      }
      out.push_back(std::move(stap));
    }
    group.clear();
    group_size = 1;
  };
  // The n-th start code's 3-byte 00 00 01 is skipped, and the unit runs up to the next start code
  // or the end of the access unit.
  for (std::size_t n = 0;; ++n) {
    const auto start = codec::find_start_code(au, n);
    if (!start) break;
    const std::size_t begin = *start + 3;
    const auto next = codec::find_start_code(au, n + 1);
    std::size_t end = next ? *next : au.size();
    // Zero bytes before the next start code (the first byte of a four-byte
    // start code, trailing zeros) belong to no NAL unit.
    while (end > begin && au[end - 1] == 0) --end;
    // Units that are empty after trimming are skipped, and the scan moves on to the next start
    // code.
    if (end <= begin) continue;
    const auto nal = au.subspan(begin, end - begin);
    if (nal.size() <= max_payload_) {
      // A unit alone may fill a packet; in an aggregate it takes two more bytes.
      if (!group.empty() && group_size + 2 + nal.size() > max_payload_) flush();
      group.push_back(nal);
      group_size += 2 + nal.size();
      continue;
    }
    // The pending group goes out first, so the packets keep the order of the units.
    flush();
    // The FU indicator keeps the unit's F and NRI bits with type 28, and the FU header carries the
    // original type. The unit's own header byte is not copied, which is why fragments start at
    // position 1.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
    const std::uint8_t type = nal[0] & 0x1F;
    // For a 2500-byte unit and max 1200, chunk is 1198, so fragments start at 1, 1199 and 2397,
    // the last being 103 bytes long and carrying the end bit.
    const std::size_t chunk = max_payload_ - 2;
    for (std::size_t pos = 1; pos < nal.size(); pos += chunk) {
      const std::size_t len = std::min(chunk, nal.size() - pos);
      std::vector<std::uint8_t> fu;
      fu.reserve(len + 2);
      fu.push_back(indicator);
      std::uint8_t header = type;
      if (pos == 1) header |= 0x80;
      if (pos + len == nal.size()) header |= 0x40;
      fu.push_back(header);
      fu.insert(fu.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                nal.begin() + static_cast<std::ptrdiff_t>(pos + len));
      out.push_back(std::move(fu));
    }
  }
  flush();
  if (out.empty()) return std::unexpected(std::string("H.264 접근 단위에 NAL 단위가 없음"));
  return out;
}

std::vector<std::uint8_t> build_rtp_packet(bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(kRtpHeaderSize + payload.size());
  // Version 2, with no padding, extension or CSRCs. Payload type and SSRC bytes are left at the
  // zero the vector starts with.
  p[0] = 0x80;
  p[1] = marker ? 0x80 : 0x00;
  base::store_be(p.data() + 2, sequence);
  base::store_be(p.data() + 4, timestamp);
  std::copy(payload.begin(), payload.end(), p.begin() + kRtpHeaderSize);
  return p;
}

std::optional<RtpHeaderFields> read_rtp_header(std::span<const std::uint8_t> packet) {
  // Besides short and non-version-2 input, a second byte of 192–223 marks an RTCP packet type on a
  // multiplexed port, so it is refused.
  if (packet.size() < kRtpHeaderSize || (packet[0] >> 6) != 2 || (packet[1] >= 192 && packet[1] <= 223))
    return std::nullopt;
  RtpHeaderFields h;
  h.marker = (packet[1] & 0x80) != 0;
  h.payload_type = packet[1] & 0x7F;
  h.sequence = base::load_be<std::uint16_t>(packet.data() + 2);
  h.timestamp = base::load_be<std::uint32_t>(packet.data() + 4);
  h.ssrc = base::load_be<std::uint32_t>(packet.data() + 8);
  return h;
}

}  // namespace drovane::webrtc

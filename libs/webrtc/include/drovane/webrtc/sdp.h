#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Reading SDP texts: the DTLS fingerprint line, and the codecs an offer
// proposes, from which the answer takes one H.264 and one Opus format.
namespace drovane::webrtc {

// The first line starting "a=fingerprint:", without its line end (a trailing
// "\n", then a trailing "\r"); empty when there is none. Lines end at "\n".
std::string sdp_fingerprint_line(std::string_view sdp);

struct OfferedFormat {
  int payload_type = -1;
  std::string encoding;  // as written in the rtpmap line ("H264", "opus")
  std::uint32_t clock_rate = 0;
  std::uint32_t channels = 0;  // 0 when the rtpmap line gives none
  std::string fmtp;            // the parameters of the fmtp line, or empty
};

// The formats of the first m-line of the kind ("video", "audio"), in the
// order the m-line lists them.
std::vector<OfferedFormat> offered_formats(std::string_view sdp, std::string_view kind);

// One value of a format-parameter list ("a=1;b=2"), keys compared without case.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key);

// H.264 with packetization-mode 1, preferring these profile-level-ids in this
// order, then any other H.264 with packetization-mode 1 in offer order.
inline constexpr std::string_view kPreferredH264Profiles[] = {"42001f", "42e01f", "640032", "640028",
                                                              "640029", "64002a", "640033"};
std::optional<int> choose_h264_payload(std::span<const OfferedFormat> formats);

// Opus at 48000 Hz with two channels.
std::optional<int> choose_opus_payload(std::span<const OfferedFormat> formats);

}  // namespace drovane::webrtc

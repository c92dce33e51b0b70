#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

// What one compound RTCP read says about the video sender, and the 400 ms
// gate through which picture-loss requests become key-frame requests.
namespace drovane::webrtc {

struct ReceptionReport {
  std::uint32_t extended_highest_sequence = 0;
  std::uint8_t fraction_lost = 0;     // in 1/256
  std::uint32_t cumulative_lost = 0;  // the report's 24-bit field as it stands
};

struct RtcpReadSummary {
  // Some packet of the read is about the video sender: a reception report
  // on its SSRC or feedback for it. All media of a bundled connection share
  // one RTCP flow; reads about other senders are not the video sender's.
  bool about_video = false;
  // The first report block on the video SSRC of the last receiver or sender
  // report that carried one.
  std::optional<ReceptionReport> report;
  // A picture-loss indication or a full intra request for the video SSRC.
  bool picture_loss = false;
};

// Reads a compound RTCP packet; what cannot be parsed contributes nothing.
RtcpReadSummary summarize_rtcp_read(std::span<const std::uint8_t> compound, std::uint32_t video_ssrc);

inline constexpr std::chrono::milliseconds kPictureLossGap{400};

// Picture-loss requests are honoured at most once per 400 ms.
class PictureLossGate {
 public:
  struct Decision {
    bool accepted = false;
    std::chrono::milliseconds since_last_accepted{0};  // when refused
  };
  Decision offer(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_accepted_;
};

// Seconds since the process-wide instant fixed by the first call; the RTCP
// log lines give their times on this scale.
double seconds_since_first_picture_loss(std::chrono::steady_clock::time_point now);

}  // namespace drovane::webrtc

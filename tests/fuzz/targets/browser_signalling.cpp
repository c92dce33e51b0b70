// What the target reads from the browser's texts on the WebRTC road: its
// offers (the DTLS fingerprint that tells an ICE restart from a replacement,
// the formats the answer picks from, the candidate lines the log counts) and
// its "diag:" lines, which reach the log only cleaned.
#include <algorithm>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/base/utf8.h"
#include "drovane/core/signalling_text.h"
#include "drovane/webrtc/sdp.h"
#include "fuzz_check.h"

using namespace drovane;

namespace {

// Code points of valid UTF-8.
size_t code_points(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void check_diag(std::string_view text) {
  const std::string clean = core::clean_diag_text(text);
  FUZZ_CHECK(base::is_valid_utf8(clean));
  FUZZ_CHECK(code_points(clean) <= core::kDiagTextLimit);
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto b = static_cast<unsigned char>(clean[i]);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    FUZZ_CHECK(!(b == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) < 0xA0));
  }
  // Cleaning what is clean changes nothing.
  FUZZ_CHECK(core::clean_diag_text(clean) == clean);
}

void check_formats(std::string_view sdp, std::string_view kind) {
  const auto formats = webrtc::offered_formats(sdp, kind);
  for (const auto& f : formats) {
    FUZZ_CHECK(f.payload_type >= 0 && f.payload_type <= 127);
    if (auto mode = webrtc::fmtp_value(f.fmtp, "packetization-mode")) {
      FUZZ_CHECK(mode->empty() || (mode->front() != ' ' && mode->back() != ' '));
      FUZZ_CHECK(f.fmtp.find(*mode) != std::string::npos);
    }
  }
  auto picked = [&](int pt, auto&& ok) {
    return std::any_of(formats.begin(), formats.end(), [&](const auto& f) { return f.payload_type == pt && ok(f); });
  };
  if (auto h264 = webrtc::choose_h264_payload(formats))
    FUZZ_CHECK(picked(*h264, [](const webrtc::OfferedFormat& f) {
      return f.clock_rate == 90000 && webrtc::fmtp_value(f.fmtp, "packetization-mode") == "1";
    }));
  if (auto opus = webrtc::choose_opus_payload(formats))
    FUZZ_CHECK(picked(*opus, [](const webrtc::OfferedFormat& f) { return f.clock_rate == 48000 && f.channels == 2; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The current remote description, then the new offer (or the diag line).
  const std::string remote = in.ConsumeRandomLengthString(4096);
  const std::string offer = in.ConsumeRemainingBytesAsString();

  const std::string fp = webrtc::sdp_fingerprint_line(offer);
  FUZZ_CHECK(fp.empty() || (fp.starts_with("a=fingerprint:") && fp.find('\n') == std::string::npos));
  FUZZ_CHECK(offer.find(fp) != std::string::npos);
  FUZZ_CHECK(core::classify_recovery_offer(offer, offer) == core::RecoveryKind::IceRestart);
  FUZZ_CHECK(core::classify_recovery_offer(offer, remote) == core::classify_recovery_offer(remote, offer));
  FUZZ_CHECK(core::count_candidate_lines(offer) <= core::count_lines_mentioning_candidates(offer));

  check_formats(offer, "video");
  check_formats(offer, "audio");
  check_diag(offer);
  return 0;
}

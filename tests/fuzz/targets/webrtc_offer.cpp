// The check every browser offer passes before webrtcbin sees it: it must
// never crash, and what it lets through has exactly the shape the wrapper
// relies on.
#include <algorithm>
#include <string>
#include <string_view>

#include "drovane/webrtc/offer_check.h"
#include "drovane/webrtc/sdp.h"
#include "fuzz_check.h"

using namespace drovane;

namespace {

// Lines that begin with `prefix` (lines end at "\n").
int lines_starting(std::string_view text, std::string_view prefix) {
  int n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos).starts_with(prefix)) ++n;
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const auto checked = webrtc::check_offer(sdp);
  if (!checked) {
    // The refusal is a short line: nothing of the offer goes to the log raw.
    FUZZ_CHECK(!checked.error().empty() && checked.error().size() < 256);
    FUZZ_CHECK(checked.error().find('\n') == std::string::npos);
    FUZZ_CHECK(checked.error().find('\r') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(sdp.size() <= webrtc::kOfferMaxBytes);
  FUZZ_CHECK(sdp.starts_with("v=0"));
  FUZZ_CHECK(sdp.find('\0') == std::string_view::npos);
  FUZZ_CHECK(lines_starting(sdp, "m=video ") == 1);
  FUZZ_CHECK(lines_starting(sdp, "m=application ") == 1);
  FUZZ_CHECK(lines_starting(sdp, "m=audio ") <= 1);
  FUZZ_CHECK(lines_starting(sdp, "m=") == 2 + lines_starting(sdp, "m=audio "));
  // The H.264 format it found is one the answer can take.
  const auto formats = webrtc::offered_formats(sdp, "video");
  FUZZ_CHECK(checked->h264_payload >= 0 && checked->h264_payload <= 127);
  FUZZ_CHECK(webrtc::choose_h264_payload(formats) == checked->h264_payload);
  return 0;
}

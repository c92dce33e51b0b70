// The check every browser offer passes before webrtcbin sees it: it must
// never crash, what it lets through has exactly the shape the wrapper relies
// on, and GStreamer's SDP parser (what webrtcbin is given) reads the same
// sections, kinds, mids and BUNDLE group from it as the check did.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gst/sdp/sdp.h>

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

// What webrtcbin reads of the parsed offer: the sections with their first
// mid, and the BUNDLE group of the session's first group attribute.
struct StackView {
  std::vector<webrtc::OfferSection> sections;
  std::vector<std::string> bundle;
};

StackView parse_as_the_stack(std::string_view sdp) {
  StackView out;
  GstSDPMessage* msg = nullptr;
  FUZZ_CHECK(gst_sdp_message_new(&msg) == GST_SDP_OK);
  FUZZ_CHECK(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                          msg) == GST_SDP_OK);
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
    const gchar* kind = gst_sdp_media_get_media(media);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    out.sections.push_back({kind ? kind : "", mid ? mid : "(none)"});
  }
  if (const gchar* group = gst_sdp_message_get_attribute_val(msg, "group")) {
    std::string_view g(group);
    if (g.starts_with("BUNDLE ")) {
      g.remove_prefix(7);
      for (;;) {
        const auto sp = g.find(' ');
        out.bundle.emplace_back(g.substr(0, sp));
        if (sp == std::string_view::npos) break;
        g.remove_prefix(sp + 1);
      }
    }
  }
  gst_sdp_message_free(msg);
  return out;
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

  // The stack reads what the check read.
  const StackView stack = parse_as_the_stack(sdp);
  FUZZ_CHECK(stack.sections.size() == checked->sections.size());
  for (std::size_t i = 0; i < stack.sections.size(); ++i) {
    FUZZ_CHECK(stack.sections[i].kind == checked->sections[i].kind);
    FUZZ_CHECK(stack.sections[i].mid == checked->sections[i].mid);
  }
  FUZZ_CHECK(stack.bundle == checked->bundle);
  return 0;
}

/*
 * Reads one incoming compound RTCP packet with GStreamer's RTCP parser and keeps only what
 * concerns a single video SSRC: the reception report about it, whether a PLI or FIR asks it for a
 * new picture, and whether any other feedback names it. PictureLossGate separately limits how
 * often picture-loss requests are accepted. seconds_since_first_picture_loss measures time from
 * its own first call.
 */
#include "drovane/webrtc/rtcp.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include "drovane/base/byte_order.h"
#include "gst_util.h"

namespace drovane::webrtc {

RtcpReadSummary summarize_rtcp_read(std::span<const std::uint8_t> compound, std::uint32_t video_ssrc) {
  RtcpReadSummary out;
  // An empty packet, or GStreamer being unavailable, gives back the default-constructed summary
  // without parsing.
  if (compound.empty() || !detail::ensure_gstreamer()) return out;
  // The parser only reads; wrapping avoids a copy.
  GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(compound.data()),
                                               compound.size(), 0, compound.size(), nullptr, nullptr);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  // The reduced check also accepts reduced-size compounds, which need not begin with SR or RR. The
  // wrapper has no free function, so unreffing it on this path and at the end leaves the caller's
  // bytes untouched.
  if (!gst_rtcp_buffer_validate_reduced(buf) || !gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) {
    gst_buffer_unref(buf);
    return out;
  }
  GstRTCPPacket packet;
  // Every packet of the compound is visited, and move_to_next turns false after the last one. A
  // later SR or RR that reports on the SSRC overwrites an earlier report.
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) {
      const guint count = gst_rtcp_packet_get_rb_count(&packet);
      for (guint i = 0; i < count; ++i) {
        guint32 ssrc = 0, exthighestseq = 0, jitter = 0, lsr = 0, dlsr = 0;
        guint8 fraction = 0;
        gint32 lost = 0;
        gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &exthighestseq, &jitter, &lsr, &dlsr);
        // Blocks about other sources are skipped, and the first matching block in a packet ends
        // that packet's scan.
        if (ssrc != video_ssrc) continue;
        out.about_video = true;
        // The parser yields cumulative loss as a signed value; masking keeps its 24 wire bits, so
        // -1 becomes 0xFFFFFF.
        out.report = ReceptionReport{exthighestseq, fraction, static_cast<std::uint32_t>(lost) & 0xFFFFFFu};
        break;
      }
    } else if (type == GST_RTCP_TYPE_PSFB) {
      const GstRTCPFBType fb = gst_rtcp_packet_fb_get_type(&packet);
      if (fb == GST_RTCP_PSFB_TYPE_PLI) {
        if (gst_rtcp_packet_fb_get_media_ssrc(&packet) == video_ssrc) {
          out.about_video = true;
          out.picture_loss = true;
        }
      } else if (fb == GST_RTCP_PSFB_TYPE_FIR) {
        // Each FCI entry: target SSRC (4 bytes), sequence number, 3 reserved.
        const guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
        const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
        // The FCI length is counted in 32-bit words and each FIR entry takes two. With 4 words,
        // targets are read at bytes 0 and 8, and a leftover odd word is ignored.
        for (guint w = 0; fci && w + 2 <= words; w += 2) {
          const std::uint32_t target = base::load_be<std::uint32_t>(fci + w * 4);
          if (target == video_ssrc) {
            out.about_video = true;
            out.picture_loss = true;
          }
        }
      } else if (gst_rtcp_packet_fb_get_media_ssrc(&packet) == video_ssrc) {
        out.about_video = true;
      }
    } else if (type == GST_RTCP_TYPE_RTPFB) {
      if (gst_rtcp_packet_fb_get_media_ssrc(&packet) == video_ssrc) out.about_video = true;
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buf);
  return out;
}

// The first offer is always accepted. Later offers pass only once kPictureLossGap has elapsed
// since the last accepted one. A rejected offer does not move that reference, so with gap G,
// offers at 0, G/2 and G give accept, reject (since = G/2) and accept.
PictureLossGate::Decision PictureLossGate::offer(std::chrono::steady_clock::time_point now) {
  if (last_accepted_) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_accepted_);
    if (since < kPictureLossGap) return {false, since};
  }
  last_accepted_ = now;
  return {true, std::chrono::milliseconds(0)};
}

double seconds_since_first_picture_loss(std::chrono::steady_clock::time_point now) {
  // The static is initialised once, from the first caller's `now`, so the first call returns 0 and
  // later calls count from that moment.
  static const std::chrono::steady_clock::time_point first = now;
  return std::chrono::duration<double>(now - first).count();
}

}  // namespace drovane::webrtc

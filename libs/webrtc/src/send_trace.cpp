/*
 * Supports the frame trace on the send side. trace_send_path adds buffer probes on the video
 * source's output pad and on each nicesink's input pad inside webrtcbin. Each probe reads the RTP
 * header of every buffer, or of each buffer in a list, and reports its trace point with the RTP
 * timestamp when the SSRC is the video's. It also logs one line describing the bin's elements,
 * sink settings and pipeline latency.
 */
#include "send_trace.h"

#include <span>
#include <string>

#include <fmt/format.h>
#include <gst/base/gstbasesink.h>

#include "drovane/base/frame_trace.h"
#include "drovane/base/log.h"
#include "drovane/webrtc/rtp.h"

namespace drovane::webrtc::detail {

namespace {

struct ProbeTarget {
  base::TracePoint point;
  std::uint32_t ssrc;
};

// The header fields are copied out, so they are checked after unmapping. Other SSRCs, and RTCP
// (which read_rtp_header rejects), are ignored.
void stamp(const ProbeTarget& target, GstBuffer* buffer, std::int64_t at) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // SRTP leaves the RTP header readable.
  const auto header = read_rtp_header(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (header && header->ssrc == target.ssrc) base::frame_tracer()->passed(target.point, header->timestamp, at);
}

GstPadProbeReturn on_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& target = *static_cast<const ProbeTarget*>(data);
  // One clock reading per probe call, so every buffer of a list is stamped with the same time.
  const std::int64_t at = base::trace_clock_ns();
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
    stamp(target, buffer, at);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
             list && (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) stamp(target, gst_buffer_list_get(list, i), at);
  }
  // Buffers always pass on unchanged; the probe only observes.
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement* element, const char* pad_name, base::TracePoint point, std::uint32_t ssrc) {
  GstRef<GstPad> pad(gst_element_get_static_pad(element, pad_name));
  // An element without that pad gets no probe.
  if (!pad) return;
  gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_probe,
                    new ProbeTarget{point, ssrc}, [](gpointer p) { delete static_cast<ProbeTarget*>(p); });
}

// Every element inside `bin`, at any depth, with what `f` is given.
template <class F>
void for_each_element(GstBin* bin, const F& f) {
  // Any iterator result other than OK, including a resync, ends the walk.
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    f(GST_ELEMENT(g_value_get_object(&item)));
    // Resetting releases the reference the iterator placed in the value before the next step.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

void trace_send_path(GstElement* webrtc, GstElement* video_src, std::uint32_t video_ssrc) {
  // With the trace off, neither probes nor the log line are produced.
  if (!base::frame_tracer()) return;
  add_probe(video_src, "src", base::TracePoint::SourceOut, video_ssrc);
  std::string sinks, elements;
  for_each_element(GST_BIN(webrtc), [&](GstElement* e) {
    GstElementFactory* factory = gst_element_get_factory(e);
    const char* kind = factory ? GST_OBJECT_NAME(factory) : "?";
    elements += fmt::format(" {}", kind);
    // For clocksync elements, their sync flag, ts-offset and enclosing bin are added to the
    // element list.
    if (std::string_view(kind) == "clocksync") {
      gboolean sync = FALSE;
      gint64 offset = 0;
      g_object_get(e, "sync", &sync, "ts-offset", &offset, nullptr);
      GstObject* parent = gst_object_get_parent(GST_OBJECT(e));
      elements += fmt::format("(sync={} offset={} in {})", bool(sync), offset, parent ? GST_OBJECT_NAME(parent) : "?");
      if (parent) gst_object_unref(parent);
    }
    // Elements that are not sinks contribute only their factory name.
    if (!GST_IS_BASE_SINK(e)) return;
    gboolean sync = FALSE, async = FALSE;
    guint64 deadline = 0;
    gint64 lateness = 0;
    g_object_get(e, "sync", &sync, "async", &async, "processing-deadline", &deadline, "max-lateness", &lateness,
                 nullptr);
    // The processing deadline is in nanoseconds and is shown in whole milliseconds.
    sinks += fmt::format(" {}({} sync={} async={} deadline={}ms lateness={})", kind, GST_OBJECT_NAME(e), bool(sync),
                         bool(async), deadline / 1'000'000, lateness);
    if (std::string_view(kind) == "nicesink") add_probe(e, "sink", base::TracePoint::Wire, video_ssrc);
  });
  GstClockTime latency = GST_CLOCK_TIME_NONE;
  // Latency is read only when webrtcbin's parent is a pipeline, and GstRef releases the parent
  // reference. The nanosecond value is shown in microseconds.
  if (GstRef<GstElement> pipeline{GST_ELEMENT(gst_object_get_parent(GST_OBJECT(webrtc)))})
    if (GST_IS_PIPELINE(pipeline.get())) latency = gst_pipeline_get_latency(GST_PIPELINE(pipeline.get()));
  base::debug_log("main", fmt::format("(webrtc)송신 경로 싱크:{} | 요소:{} | 지연 {}", sinks, elements,
                                      GST_CLOCK_TIME_IS_VALID(latency) ? std::to_string(latency / 1000) + "us" : "?"));
}

}  // namespace drovane::webrtc::detail

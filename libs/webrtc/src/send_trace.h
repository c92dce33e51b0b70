#pragma once
// The video's way through the pipeline, for the frame trace
// (drovane/base/frame_trace.h): where each packet of a picture leaves the
// track's source queue and where it reaches the sink that sends it.
#include <cstdint>

#include "gst_util.h"

namespace drovane::webrtc::detail {

// With the frame trace on: probes on the video source's output and on every
// network sink inside `webrtc` (they exist once the descriptions are set),
// and one debug-log line naming the send path's sinks and how they are set.
// Does nothing with the trace off.
void trace_send_path(GstElement* webrtc, GstElement* video_src, std::uint32_t video_ssrc);

}  // namespace drovane::webrtc::detail

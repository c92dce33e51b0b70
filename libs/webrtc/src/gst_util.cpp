#include "gst_util.h"

#include <mutex>

#include <fmt/format.h>

#include "drovane/base/thread.h"

namespace drovane::webrtc::detail {

std::expected<void, std::string> ensure_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = fmt::format("GStreamer 초기화 실패: {}", err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    for (const char* name : {"webrtcbin", "appsrc", "rtpbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec", "srtpenc",
                             "srtpdec", "sctpenc", "sctpdec"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        failure = fmt::format("GStreamer 요소 없음: {}", name);
        return;
      }
      gst_object_unref(f);
    }
    // The ICE layer resolves the browser's ".local" (mDNS) candidates through
    // GLib's resolver, which delivers its results on the default main
    // context; nothing else in the process runs that context, so a thread of
    // its own does, for the life of the process.
    if (!base::spawn_detached("glib-main", [] {
          GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
          g_main_loop_run(loop);
        }))
      failure = "glib-main 스레드 시작 실패";
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

std::string description_text(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  GText text(gst_sdp_message_as_text(d->sdp));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace drovane::webrtc::detail

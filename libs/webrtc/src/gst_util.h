#pragma once
// GStreamer plumbing shared by the wrapper's sources: the one-time start of
// the library, owning references, and the bridges by which GStreamer's
// threads hand what they report to a strand.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace drovane::webrtc::detail {

// gst_init once for the process, and the elements the wrapper needs.
std::expected<void, std::string> ensure_gstreamer();

struct GstObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

struct CapsUnref {
  void operator()(GstCaps* c) const noexcept {
    if (c) gst_caps_unref(c);
  }
};
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;

struct PromiseUnref {
  void operator()(GstPromise* p) const noexcept {
    if (p) gst_promise_unref(p);
  }
};
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const noexcept {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// The text of a session description; empty for none.
std::string description_text(const GstWebRTCSessionDescription* d);

// Data handed to a GStreamer callback. GStreamer passes it on through its own
// locks, which the thread checker of our builds cannot see; the flag, set
// after the data is complete and read first by every callback, carries the
// ordering in a form it can see.
template <class T>
struct Published {
  template <class... A>
  explicit Published(A&&... a) : value(std::forward<A>(a)...) {}
  void publish() { ready.store(true, std::memory_order_release); }
  const T* get() const { return ready.load(std::memory_order_acquire) ? &value : nullptr; }

  T value;
  std::atomic<bool> ready{false};
};

// Connects a signal to a callback whose user data is a shared box; the
// closure owns one reference, dropped when the handler is disconnected or the
// object finalised.
template <class T>
gulong connect_boxed(gpointer instance, const char* signal, GCallback callback,
                     const std::shared_ptr<Published<T>>& box) {
  auto* holder = new std::shared_ptr<Published<T>>(box);
  return g_signal_connect_data(
      instance, signal, callback, holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Published<T>>*>(data); }, GConnectFlags(0));
}

// The published value behind a callback's user data; null before publishing.
template <class T>
const T* unbox(gpointer data) {
  return (*static_cast<std::shared_ptr<Published<T>>*>(data))->get();
}

}  // namespace drovane::webrtc::detail

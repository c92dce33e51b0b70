#pragma once
// GStreamer plumbing shared by the wrapper's sources: the one-time start of
// the library, owning references, and the bridges by which GStreamer's
// threads hand what they report to a strand.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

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

// Data for GStreamer's callbacks. GStreamer hands the pointer to its threads
// through its own locks, which the thread checker of our builds cannot see.
// Every touch of the box therefore goes through one atomic counter
// (read-modify-write with acquire and release): its creation, each callback
// and its final release are ordered in a form the checker sees. The box is
// reference-counted, one reference per holder (its creator, each connected
// handler, a promise), so it lives as long as the stack may call with it.
template <class T>
class CallbackBox {
 public:
  template <class... A>
  static CallbackBox* create(A&&... a) {
    auto* box = new CallbackBox(std::forward<A>(a)...);
    box->sync();
    return box;
  }
  // One more holder; each holder calls release() once.
  CallbackBox* retain() {
    sync();
    refs_.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  void release() {
    sync();
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // As GDestroyNotify and GClosureNotify.
  static void release_notify(gpointer data) { static_cast<CallbackBox*>(data)->release(); }
  static void release_closure(gpointer data, GClosure*) { release_notify(data); }

  // Inside a callback, for as long as it reads the value.
  class Use {
   public:
    explicit Use(gpointer data) : box_(static_cast<CallbackBox*>(data)) { box_->sync(); }
    ~Use() { box_->sync(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    const T& operator*() const { return box_->value_; }
    const T* operator->() const { return &box_->value_; }

   private:
    CallbackBox* box_;
  };

 private:
  template <class... A>
  explicit CallbackBox(A&&... a) : value_(std::forward<A>(a)...) {}
  void sync() { sync_.fetch_add(1, std::memory_order_acq_rel); }

  const T value_;
  std::atomic<unsigned> refs_{1};
  std::atomic<unsigned> sync_{0};
};

// Connects a handler whose user data is the box; the handler holds a reference.
template <class T>
gulong connect_boxed(gpointer instance, const char* signal, GCallback callback, CallbackBox<T>* box) {
  return g_signal_connect_data(instance, signal, callback, box->retain(), CallbackBox<T>::release_closure,
                               GConnectFlags(0));
}

}  // namespace drovane::webrtc::detail

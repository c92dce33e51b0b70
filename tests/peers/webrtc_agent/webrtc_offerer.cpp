/*
 * Plays a browser's receiving side with GStreamer's webrtcbin. The constructor builds the
 * pipeline, adds receive-only transceivers and opens the data channels, so the first offer covers
 * all of them. create_offer() waits for ICE gathering to finish, so the offer it returns carries
 * every candidate. apply_answer() then sets the remote description. From then on, callbacks on
 * GStreamer threads record pads, frames, connection state and channel messages in the shared State
 * under its mutex and wake its condition variable. The wait_* methods block on that variable, and
 * the getters copy values out under the same mutex.
 */
#include "webrtc_offerer.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

namespace drovane::testpeers {

// Held through a shared_ptr; the callbacks get its raw pointer and can touch it until the
// destructor has set the pipeline to NULL.
struct WebRtcOfferer::State {
  Options options;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  GstPad* video_pad = nullptr;  // webrtcbin's receiving pad, once there
  // Counts every decoded sample since the start and is never reset, so wait_frames takes a running
  // total.
  int frames = 0;
  int width = 0, height = 0;
  // -1 until an H.264 video pad has appeared.
  int payload_type = -1;
  bool connected = false;
  std::map<std::string, GstWebRTCDataChannel*> channels;
  std::vector<Message> messages;

  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it may read any field directly.
    return cv.wait_for(lk, limit, pred);
  }
  // Under the lock, so a waiter that saw the change can drop the state.
  void notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

namespace {

using State = WebRtcOfferer::State;

// Heap-allocated so that, after a time-out, the change function that may still run later has a
// live record to write to.
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Emits an action with a promise and waits for its reply. The change
// function signals under the lock and touches nothing after it, so the wait
// record can go once the waiter has seen the reply; after a time-out it is
// left alone (the reply may still come).
GstPromise* run(GstElement* webrtc, std::chrono::milliseconds limit, const char* action, gpointer arg) {
  auto* w = new PromiseWait;
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer d) {
        auto* w = static_cast<PromiseWait*>(d);
        std::lock_guard lk(w->mu);
        w->done = true;
        w->cv.notify_all();
      },
      w, nullptr);
  // The promise's reply stays owned by the promise; on success the caller must unref the returned
  // promise once the reply has been read.
  g_signal_emit_by_name(webrtc, action, arg, p);
  {
    std::unique_lock lk(w->mu);
    if (!w->cv.wait_for(lk, limit, [&] { return w->done; })) {
      lk.unlock();
      gst_promise_interrupt(p);
      gst_promise_unref(p);
      // The interrupt stops the action from replying into a promise nobody waits for; the wait
      // record stays allocated for a late change function.
      throw std::runtime_error(std::string(action) + ": time-out");
    }
  }
  delete w;
  const GstStructure* r = gst_promise_get_reply(p);
  // webrtcbin reports a failed action as an "error" field in the reply, which becomes an exception
  // carrying its message.
  if (r && gst_structure_has_field(r, "error")) {
    GError* e = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
    std::string text = std::string(action) + ": " + (e ? e->message : "error");
    if (e) g_error_free(e);
    gst_promise_unref(p);
    throw std::runtime_error(text);
  }
  return p;
}

std::string sdp_text(GstWebRTCSessionDescription* d) {
  // The returned text is allocated by GStreamer and freed right after copying.
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t;
  g_free(t);
  return s;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* st = static_cast<State*>(data);
  // A sample is pulled for every "new-sample" signal so the appsink's queue never fills.
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_OK;
  int w = 0, h = 0;
  if (GstCaps* caps = gst_sample_get_caps(s)) {
    const GstStructure* str = gst_caps_get_structure(caps, 0);
    // When the caps lack a field, the size stays 0 for this frame.
    gst_structure_get_int(str, "width", &w);
    gst_structure_get_int(str, "height", &h);
  }
  gst_sample_unref(s);
  {
    std::lock_guard lk(st->mu);
    ++st->frames;
    st->width = w;
    st->height = h;
  }
  st->notify();
  return GST_FLOW_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* st = static_cast<State*>(data);
  // Only source pads carry received media; others are ignored.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Before caps are negotiated the pad has no current caps, so the pad is queried for what it can
  // produce.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const gchar* enc = gst_structure_get_string(s, "encoding-name");
  const gchar* media = gst_structure_get_string(s, "media");
  int pt = -1;
  gst_structure_get_int(s, "payload", &pt);
  const bool h264 = enc && g_ascii_strcasecmp(enc, "H264") == 0 && media && g_str_equal(media, "video");
  gst_caps_unref(caps);
  GstElementFactory* dec = gst_element_factory_find("openh264dec");
  // openh264dec is preferred when installed; otherwise avdec_h264 is used.
  const char* decoder = dec ? "openh264dec" : "avdec_h264";
  if (dec) gst_object_unref(dec);
  const std::string desc = h264 ? std::string("rtph264depay ! h264parse ! ") + decoder +
                                      " ! videoconvert ! appsink name=frames emit-signals=true sync=false"
                                : std::string("fakesink sync=false");
  GError* err = nullptr;
  // TRUE ghosts the description's unlinked pads, which gives the bin the "sink" pad linked below.
  GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
  if (!bin) {
    if (err) g_error_free(err);
    return;
  }
  gst_bin_add(GST_BIN(st->pipeline), bin);
  if (h264) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "frames");
    g_signal_connect(sink, "new-sample", G_CALLBACK(on_sample), st);
    gst_object_unref(sink);
  }
  // The pipeline is already playing, so the new bin must be brought up to its state by hand.
  gst_element_sync_state_with_parent(bin);
  GstPad* sink_pad = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  if (h264) {
    // Feedback goes out as soon as it is asked for, so a test sees every
    // request the sender gets rather than one per regular RTCP interval.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(st->webrtc), "rtpbin")) {
      // Session ids 0 to 3 are tried because the one carrying video is not known here; missing ids
      // yield no session and are skipped.
      for (guint id = 0; id < 4; ++id) {
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        if (!session) continue;
        g_object_set(session, "rtcp-min-interval", guint64(10 * GST_MSECOND), nullptr);
        g_object_unref(session);
      }
      gst_object_unref(rtpbin);
    }
    std::lock_guard lk(st->mu);
    // An extra reference keeps the pad usable by request_key_frame() and is dropped in the
    // destructor.
    st->video_pad = GST_PAD(gst_object_ref(pad));
    st->payload_type = pt;
  }
  st->notify();
}

void on_message_string(GstWebRTCDataChannel* ch, gchar* text, gpointer data) {
  auto* st = static_cast<State*>(data);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  // A null text is stored as an empty message.
  const std::string t = text ? text : "";
  {
    std::lock_guard lk(st->mu);
    // The label is read from the channel on each message, so messages from several channels can
    // share one list.
    st->messages.push_back({label ? label : "", std::vector<std::uint8_t>(t.begin(), t.end()), true});
  }
  g_free(label);
  st->notify();
}

void on_message_data(GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
  auto* st = static_cast<State*>(data);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  gsize n = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
  {
    std::lock_guard lk(st->mu);
    st->messages.push_back(
        {label ? label : "", p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>(), false});
  }
  g_free(label);
  st->notify();
}

void on_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* st = static_cast<State*>(data);
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  {
    std::lock_guard lk(st->mu);
    // Latched: later changes of state, such as a disconnect, do not clear it.
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) st->connected = true;
  }
  st->notify();
}

// Only wakes waiters; wait_channel_open reads the channel's ready-state itself.
void on_channel_state(GstWebRTCDataChannel*, GParamSpec*, gpointer data) { static_cast<State*>(data)->notify(); }

}  // namespace

WebRtcOfferer::WebRtcOfferer(Options options) : st_(std::make_shared<State>()) {
  gst_init(nullptr, nullptr);
  st_->options = std::move(options);
  st_->pipeline = gst_pipeline_new(nullptr);
  st_->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!st_->webrtc) throw std::runtime_error("no webrtcbin");
  gst_bin_add(GST_BIN(st_->pipeline), st_->webrtc);
  // Max-bundle puts all media and data on one transport, so only one ICE connection has to
  // succeed.
  g_object_set(st_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GObject* ice = nullptr;
  g_object_get(st_->webrtc, "ice-agent", &ice, nullptr);
  // With TCP candidates off, only UDP candidates are gathered.
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  gboolean ok = FALSE;
  // Adds options.local_address to the ICE agent as a local address for gathering; the result in ok
  // is not checked.
  g_signal_emit_by_name(ice, "add-local-ip-address", st_->options.local_address.c_str(), &ok);
  g_object_unref(ice);
  g_signal_connect(st_->webrtc, "pad-added", G_CALLBACK(on_pad_added), st_.get());
  g_signal_connect(st_->webrtc, "notify::connection-state", G_CALLBACK(on_state), st_.get());
  // READY comes before the transceivers are added; PLAYING comes after, and the data channels are
  // opened only then.
  gst_element_set_state(st_->pipeline, GST_STATE_READY);

  GstWebRTCRTPTransceiver* t = nullptr;
  if (st_->options.offer_audio) {
    GstCaps* audio = gst_caps_from_string(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2");
    // The transceiver reference the signal returns is not needed, so it is released at once.
    g_signal_emit_by_name(st_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, audio, &t);
    gst_caps_unref(audio);
    if (t) gst_object_unref(t);
  }
  // As a browser orders them: VP8 first, H.264 in modes 1 and 0.
  GstCaps* video = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,"
      "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true;"
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=104,"
      "packetization-mode=(string)0,profile-level-id=(string)42001f,rtcp-fb-nack-pli=(boolean)true;"
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=106,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack-pli=(boolean)true,"
      "rtcp-fb-ccm-fir=(boolean)true;"
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
      "packetization-mode=(string)1,profile-level-id=(string)42001f,rtcp-fb-nack-pli=(boolean)true,"
      "rtcp-fb-ccm-fir=(boolean)true");
  t = nullptr;
  // The answer picks one of these payload types; on_pad_added records the one that actually
  // arrives.
  g_signal_emit_by_name(st_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, video, &t);
  gst_caps_unref(video);
  if (t) gst_object_unref(t);
  gst_element_set_state(st_->pipeline, GST_STATE_PLAYING);

  // Opened before any offer exists, so create_offer() already includes them.
  for (const auto& label : st_->options.channels) open_channel(label);
}

void WebRtcOfferer::open_channel(const std::string& label) {
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(st_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) throw std::runtime_error("create-data-channel " + label);
  g_signal_connect(ch, "on-message-string", G_CALLBACK(on_message_string), st_.get());
  g_signal_connect(ch, "on-message-data", G_CALLBACK(on_message_data), st_.get());
  // The signals are connected before the channel is stored, so no message or state change is
  // missed once it is visible to others.
  g_signal_connect(ch, "notify::ready-state", G_CALLBACK(on_channel_state), st_.get());
  std::lock_guard lk(st_->mu);
  auto& slot = st_->channels[label];
  // The map owns the reference the signal returned.
  if (slot) g_object_unref(slot);  // the newest channel of a label is the one used
  slot = ch;
}

WebRtcOfferer::~WebRtcOfferer() {
  // Setting the state to NULL first stops the streaming threads, so no callback is running when
  // the references below are dropped.
  gst_element_set_state(st_->pipeline, GST_STATE_NULL);
  std::lock_guard lk(st_->mu);
  if (st_->video_pad) gst_object_unref(st_->video_pad);
  for (auto& [label, ch] : st_->channels) g_object_unref(ch);
  gst_object_unref(st_->pipeline);
}

std::string WebRtcOfferer::create_offer() {
  GstPromise* p = run(st_->webrtc, st_->options.limit, "create-offer", nullptr);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(p);
  if (!offer) throw std::runtime_error("no offer");
  // Setting the local description starts ICE gathering; the offer text is taken only after
  // gathering, from the local description.
  gst_promise_unref(run(st_->webrtc, st_->options.limit, "set-local-description", offer));
  gst_webrtc_session_description_free(offer);
  const auto end = std::chrono::steady_clock::now() + st_->options.limit;
  for (;;) {
    GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(st_->webrtc, "ice-gathering-state", &g, nullptr);
    // Polled every 20 ms until gathering completes or options.limit has passed since the offer was
    // set.
    if (g == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("gathering time-out");
    g_usleep(20000);
  }
  GstWebRTCSessionDescription* local = nullptr;
  // This description now holds the gathered candidates, so the peer needs no separate candidates.
  g_object_get(st_->webrtc, "local-description", &local, nullptr);
  std::string text = sdp_text(local);
  gst_webrtc_session_description_free(local);
  return text;
}

std::string WebRtcOfferer::create_reoffer() {
  // The offer is only created, never set as local description, so the running session is
  // unchanged.
  GstPromise* p = run(st_->webrtc, st_->options.limit, "create-offer", nullptr);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(p);
  if (!offer) throw std::runtime_error("no offer");
  std::string text = sdp_text(offer);
  gst_webrtc_session_description_free(offer);
  return text;
}

void WebRtcOfferer::apply_answer(const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) throw std::runtime_error("answer parse");
  // The description takes ownership of msg, so freeing it below also frees the parsed message.
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  gst_promise_unref(run(st_->webrtc, st_->options.limit, "set-remote-description", d));
  gst_webrtc_session_description_free(d);
}

bool WebRtcOfferer::wait_connected(std::chrono::milliseconds limit) {
  return st_->wait(limit, [&] { return st_->connected; });
}

bool WebRtcOfferer::wait_frames(int count, std::chrono::milliseconds limit) {
  // count is absolute: after 30 frames, waiting for 30 more needs count 60.
  return st_->wait(limit, [&] { return st_->frames >= count; });
}

int WebRtcOfferer::frames() const {
  std::lock_guard lk(st_->mu);
  return st_->frames;
}

std::pair<int, int> WebRtcOfferer::picture_size() const {
  std::lock_guard lk(st_->mu);
  return {st_->width, st_->height};
}

int WebRtcOfferer::received_payload_type() const {
  std::lock_guard lk(st_->mu);
  return st_->payload_type;
}

bool WebRtcOfferer::request_key_frame(bool all_headers) {
  GstPad* pad = nullptr;
  {
    std::lock_guard lk(st_->mu);
    // The pad is referenced under the lock and used outside it, so the event can be sent without
    // holding mu.
    if (st_->video_pad) pad = GST_PAD(gst_object_ref(st_->video_pad));
  }
  // False before any H.264 video pad has appeared.
  if (!pad) return false;
  const bool ok = gst_pad_send_event(
      pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, all_headers ? TRUE : FALSE, 0));
  gst_object_unref(pad);
  return ok;
}

bool WebRtcOfferer::wait_channel_open(const std::string& label, std::chrono::milliseconds limit) {
  return st_->wait(limit, [&] {
    auto it = st_->channels.find(label);
    if (it == st_->channels.end()) return false;
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    // The state is read inside the predicate, so each notify makes it check the newest channel of
    // the label again.
    g_object_get(it->second, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  });
}

namespace {
// A reference to the newest channel of the label, or null.
GstWebRTCDataChannel* channel_ref(State& st, const std::string& label) {
  std::lock_guard lk(st.mu);
  auto it = st.channels.find(label);
  // The extra reference lets the send happen outside the lock even if open_channel replaces this
  // label's channel meanwhile.
  return it == st.channels.end() ? nullptr : GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second));
}
}  // namespace

bool WebRtcOfferer::send_text(const std::string& label, const std::string& text) {
  GstWebRTCDataChannel* ch = channel_ref(*st_, label);
  if (!ch) return false;
  // Returns false when no channel has this label, or when the send itself fails.
  const bool ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), nullptr);
  g_object_unref(ch);
  return ok;
}

bool WebRtcOfferer::send_binary(const std::string& label, const std::vector<std::uint8_t>& bytes) {
  GstWebRTCDataChannel* ch = channel_ref(*st_, label);
  if (!ch) return false;
  // The GBytes copies the vector's contents and is released after the send call.
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  const bool ok = gst_webrtc_data_channel_send_data_full(ch, b, nullptr);
  g_bytes_unref(b);
  g_object_unref(ch);
  return ok;
}

bool WebRtcOfferer::wait_messages(std::size_t count, std::chrono::milliseconds limit) {
  // Counts every message received so far on any channel, since the list is never cleared.
  return st_->wait(limit, [&] { return st_->messages.size() >= count; });
}

std::vector<WebRtcOfferer::Message> WebRtcOfferer::messages() const {
  std::lock_guard lk(st_->mu);
  // A copy, in arrival order; since the list only grows, a caller can keep an index of the
  // messages it has already seen.
  return st_->messages;
}

}  // namespace drovane::testpeers

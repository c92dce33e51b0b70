/*
 * Builds and runs one browser connection at a time on GStreamer's webrtcbin. WebRtcPeer holds the
 * ICE configuration, the callbacks, the strand and the connection in place. create_peer_connection
 * builds a PeerConnection::Impl: a pipeline with two send-only appsrc tracks and handlers on
 * webrtcbin and its ICE agent. accept_offer checks the browser's offer, sets it, creates and sets
 * the answer, waits for candidate gathering and returns the answer text. GStreamer and libnice
 * callbacks may run on any thread; they copy what they need and post it to the strand through a
 * box that holds only a weak pointer to the connection. RTP is written through atomics that stay
 * closed until the answer names the payload types, and close() stops each pipeline on a detached
 * thread that a process-wide counter tracks.
 */
#include "drovane/webrtc/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <nice/agent.h>

#include "drovane/base/byte_order.h"
#include "drovane/base/thread.h"
#include "drovane/base/webrtc_traces.h"
#include "drovane/webrtc/offer_check.h"
#include "drovane/webrtc/rtcp.h"
#include "drovane/webrtc/sdp.h"
#include "gst_util.h"
#include "send_trace.h"
#include "strand_wait.h"

namespace drovane::webrtc {

namespace asio = boost::asio;
using namespace detail;
using base::append_webrtc_state_log;

// Names for logs; a value outside the enumeration falls past the switch to the last return.
std::string_view peer_connection_state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified:
      return "Unspecified";
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "Unspecified";
}

namespace {

// Takes an int because the strand handlers carry webrtcbin's states as plain ints; any value the
// switch does not list is logged as "unspecified".
std::string_view ice_connection_state_name(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "unspecified";
}

// DTLS transport state names for the transport log lines posted by cb_dtls_state.
std::string_view dtls_state_name(GstWebRTCDTLSTransportState s) {
  switch (s) {
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW:
      return "new";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED:
      return "closed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED:
      return "connected";
  }
  return "unspecified";
}

// SCTP transport state names for the log lines posted by cb_sctp_state.
std::string_view sctp_state_name(GstWebRTCSCTPTransportState s) {
  switch (s) {
    case GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW:
      return "new";
    case GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED:
      return "closed";
  }
  return "unspecified";
}

// Takes webrtcbin's gathering state as the int that on_gathering_state stores; used in the
// gathering-timeout log line.
std::string_view gathering_state_name(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return "complete";
  }
  return "unspecified";
}

// Short ICE candidate type names, as used in the selected-pair log line.
std::string_view candidate_type_name(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

// A nonzero random SSRC. Zero is drawn again until it is not zero. The engine is per thread and
// seeded once per thread from std::random_device, so concurrent callers share no engine state.
std::uint32_t random_ssrc() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uint32_t v = 0;
  while (v == 0) v = rng();
  return v;
}

// Pipelines being stopped in the background, for wait_for_closed_pipelines.
struct CloseTracker {
  // Guards pending; the lock is taken only for the counter, never across a pipeline stop.
  std::mutex mu;
  std::condition_variable cv;
  // Pipelines whose stop close() has begun and stop_pipeline has not yet finished.
  int pending = 0;
};
// A function-local static, built on first use and shared by every connection in the process.
CloseTracker& close_tracker() {
  static CloseTracker t;
  return t;
}

// Blocks while the pipeline goes to NULL and its streaming threads end, then drops the reference
// close() took for this stop. The counter goes down and the waiters are woken only after that, so
// wait_for_closed_pipelines returns true only once the stop itself has completed.
void stop_pipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  auto& t = close_tracker();
  {
    std::lock_guard lk(t.mu);
    --t.pending;
  }
  // Notified outside the lock so a woken waiter can take the mutex at once and re-check pending.
  t.cv.notify_all();
}

// Appsrc queues hold at most this much; beyond it the oldest packets go.
constexpr guint64 kTrackQueueBytes = 2 * 1024 * 1024;

// An unanswered STUN or TURN server costs the gathering about 6 s (200 ms,
// doubled on each of 4 retransmissions) instead of libnice's 25 s default.
constexpr guint kStunRetransmissions = 4;

}  // namespace

// ---------------------------------------------------------------- data channels

struct DataChannel::Impl {
  // The stack's channel object, with a reference of our own held for the wrapper's lifetime.
  GObjRef<GstWebRTCDataChannel> channel;
  std::string label;
  // Set by on_data_channel to the connection's negotiated send limit before the channel is
  // registered; the default shows only on a wrapper that was never registered.
  std::uint64_t max_message_size = kDefaultMaxMessageSize;
};

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;
const std::string& DataChannel::label() const { return impl_->label; }

// Reads webrtcbin's ready-state on each call, so the answer follows the stack live. st starts
// CLOSED, so anything other than OPEN reads as not open.
bool DataChannel::is_open() const {
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(impl_->channel.get(), "ready-state", &st, nullptr);
  return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

std::uint64_t DataChannel::max_message_size() const { return impl_->max_message_size; }

// Bytes the stack still has queued for this channel, read from the property on each call.
std::uint64_t DataChannel::buffered_amount() const {
  guint64 v = 0;
  g_object_get(impl_->channel.get(), "buffered-amount", &v, nullptr);
  return v;
}

// The stack takes a NUL-terminated string, hence the owned copy. On failure the error text is the
// stack's message, or a fixed fallback when there is none, and the GError is freed here.
std::expected<void, std::string> DataChannel::send_text(std::string_view text) {
  const std::string copy(text);  // the stack takes a C string
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel.get(), copy.c_str(), &err)) {
    std::string e = err && err->message ? err->message : "보내기 실패";
    if (err) g_error_free(err);
    return std::unexpected(e);
  }
  return {};
}

// g_bytes_new copies the span, so the caller's buffer may go as soon as this returns; our
// reference to the GBytes is dropped right after the send call, whatever its result.
std::expected<void, std::string> DataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->channel.get(), data, &err);
  g_bytes_unref(data);
  if (!ok) {
    std::string e = err && err->message ? err->message : "보내기 실패";
    if (err) g_error_free(err);
    return std::unexpected(e);
  }
  return {};
}

// ---------------------------------------------------------------- peer connection

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  // Takes the owner's strand and timeouts by value, so the connection keeps them even if the owner
  // goes first. Both SSRCs are drawn here; the body draws audio again until it differs from video,
  // so RTCP sorted by SSRC can tell the two tracks apart.
  Impl(const std::shared_ptr<WebRtcPeer>& owner, std::uint64_t gen)
      : peer(owner),
        strand(owner->strand()),
        timeouts(owner->timeouts()),
        generation(gen),
        video_ssrc(random_ssrc()),
        audio_ssrc(random_ssrc()),
        gathered(std::make_shared<StrandEvent>(strand)) {
    while (audio_ssrc == video_ssrc) audio_ssrc = random_ssrc();
  }
  // close() is idempotent, so destruction after an explicit close only drops the link. Releasing
  // the link gives up our reference only; handlers still connected hold theirs, and their weak
  // pointer then fails to lock, so they do nothing.
  ~Impl() {
    close();
    if (link) link->release();
  }

  // What GStreamer's callbacks need to reach this connection.
  struct Link {
    // A weak pointer, so a pending callback never keeps a connection alive. The video SSRC is
    // copied so cb_receiving_rtcp can sort reports on GStreamer's thread without touching the
    // Impl.
    std::weak_ptr<Impl> pc;
    Strand strand;
    std::uint32_t video_ssrc = 0;
  };
  // One per data channel, shared by its two message handlers; the label is copied so every message
  // reaches on_data_channel_message tagged with its channel.
  struct ChannelLink {
    std::weak_ptr<Impl> pc;
    Strand strand;
    std::string label;
  };

  // `stun_uri`: the one STUN server the ICE agent asks, if any.
  std::expected<void, std::string> build(const std::optional<std::string>& stun_uri);
  // Runs on the strand (accept_offer spawns it there); yields the answer text for the browser or
  // the reason the offer was refused.
  asio::awaitable<std::expected<std::string, std::string>> accept(std::string offer);
  // Idempotent: only the first call stops the pipeline; later calls return at once.
  void close();
  // Returns false when the packet was not handed to the appsrc: payload type not known yet,
  // connection closed, packet shorter than an RTP header, or a push that did not return OK.
  bool write_rtp(GstElement* src, const std::atomic<int>& pt, std::uint32_t ssrc, std::span<const std::uint8_t> pkt);
  std::size_t write_rtp_list(GstElement* src, const std::atomic<int>& pt, std::uint32_t ssrc,
                             std::span<const std::vector<std::uint8_t>> packets);

  // Handlers, all on the strand.
  void on_connection_state(int gst_state);
  void on_ice_connection_state(int gst_state);
  void on_gathering_state(int gst_state);
  void on_agent_gathering_done();
  void on_selected_pair(std::string text);
  void on_data_channel(std::shared_ptr<DataChannel> channel);
  void on_data_channel_message(const std::string& label, std::vector<std::uint8_t> message);
  void on_rtcp_read(RtcpReadSummary summary);
  void on_pipeline_message(std::string text);
  void on_transport_state(std::string what, bool closed);
  // The current connection ended: the session's dead path, once.
  void report_dead_if_current(WebRtcPeer& owner);

  // Called once the local description is set, when rtpbin's sessions exist; a session already
  // watched is skipped, so a later call adds only new ones.
  void connect_rtcp_sessions();
  // Connects state watchers on the SCTP transport and the DTLS transport below it; called after
  // set-local-description, when webrtcbin has created them.
  void watch_transports();

  // GStreamer callbacks (any thread).
  static void cb_connection_state(GstElement* webrtc, GParamSpec*, gpointer data);
  static void cb_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data);
  static void cb_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data);
  static void cb_agent_gathering_done(NiceAgent*, guint stream_id, gpointer data);
  static void cb_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
  static void cb_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data);
  static void cb_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void cb_selected_pair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer data);
  static void cb_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data);
  static void cb_sctp_state(GObject* transport, GParamSpec*, gpointer data);
  static void cb_dtls_state(GObject* transport, GParamSpec*, gpointer data);
  // Installed as a sync handler, so it runs on whichever thread posts the message.
  static GstBusSyncReply cb_bus(GstBus*, GstMessage* msg, gpointer data);

  // Use keeps the box alive while it is read. The strand task holds only the weak pointer: if the
  // Impl is gone when the task runs, f is dropped without running.
  template <class F>
  static void post(gpointer data, F&& f) {
    CallbackBox<Link>::Use link(data);
    asio::post(link->strand, [w = link->pc, f = std::forward<F>(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }

  // Weak so a connection never keeps its session alive; every use locks it and does nothing once
  // the peer is gone.
  const std::weak_ptr<WebRtcPeer> peer;
  const Strand strand;
  const WebRtcTimeouts timeouts;
  const std::uint64_t generation;
  const std::uint32_t video_ssrc;
  // Not const only because the constructor body may draw it again.
  std::uint32_t audio_ssrc;  // fixed in the constructor

  // Created in build with one reference, ours; each connect_boxed and the bus handler take their
  // own, and the destructor releases ours.
  CallbackBox<Link>* link = nullptr;  // our reference; each handler holds one more
  GstRef<GstElement> pipeline;
  // These three raw pointers are valid only while the pipeline holds its elements.
  GstElement* webrtc = nullptr;     // owned by the pipeline
  GstElement* video_src = nullptr;  // owned by the pipeline
  GstElement* audio_src = nullptr;  // owned by the pipeline
  // Kept so accept can set codec preferences on each track before the answer is created.
  GObjRef<GstWebRTCRTPTransceiver> video_transceiver;
  GObjRef<GstWebRTCRTPTransceiver> audio_transceiver;

  // write_rtp and write_rtp_list drop packets while this is negative. accept stores the answered
  // value with release ordering, which pairs with the writers' acquire load.
  std::atomic<int> video_pt{-1};  // negotiated payload types; -1 until then
  std::atomic<int> audio_pt{-1};
  // A PeerConnectionState stored as int, atomic so state() can be read from any thread while the
  // strand handler writes it.
  std::atomic<int> state{static_cast<int>(PeerConnectionState::New)};
  // Set once by close(); it also stops writes and keeps a transport closing after our own close
  // from being reported as a dead connection.
  std::atomic<bool> closed{false};
  // Written by accept from the offer, read by on_data_channel for each channel that opens after
  // it.
  std::atomic<std::uint64_t> send_limit{kDefaultMaxMessageSize};  // per message, to the browser

  // Strand only. Gathering is over when the ICE agent says so or webrtcbin
  // does, whichever comes first (webrtcbin's own state can stay behind).
  std::shared_ptr<StrandEvent> gathered;
  bool agent_gathered = false;
  // Kept so accept knows whether it must wait for webrtcbin to catch up with the agent, and for
  // the timeout log line.
  int gathering_state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;  // webrtcbin's
  // Decides which picture-loss requests from the browser turn into key-frame requests.
  PictureLossGate picture_loss_gate;
  // Sessions whose on-receiving-rtcp is connected, with a reference each; also the list
  // connect_rtcp_sessions compares against to skip repeats.
  std::vector<GObjRef<GObject>> rtcp_sessions;
  std::vector<GObjRef<GObject>> watched_transports;
  // Makes the dead-connection callback fire at most once for this connection, however many state
  // changes report an end.
  bool dead_reported = false;
  bool send_path_traced = false;
};

namespace {

// Adds one send-only track: an appsrc linked to a new webrtcbin sink pad whose transceiver is
// kept. An element added before a failure stays in the pipeline, which owns it; src_out is written
// only on success.
std::expected<void, std::string> add_track(GstElement* pipeline, GstElement* webrtc, const char* name,
                                           const char* stream_id, bool nack, GstElement*& src_out,
                                           GObjRef<GstWebRTCRTPTransceiver>& transceiver_out) {
  // name is the element's name, the transceiver's name and, through it, the track half of the
  // answer's msid.
  GstElement* src = gst_element_factory_make("appsrc", name);
  if (!src) return std::unexpected(std::string("appsrc 생성 실패"));
  // A live source that timestamps each pushed buffer; once max-bytes are queued it drops the
  // oldest data rather than blocking the writer.
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-bytes", kTrackQueueBytes,
               "leaky-type", 2 /* downstream: drop the oldest */, nullptr);
  gst_bin_add(GST_BIN(pipeline), src);
  // Each requested sink pad gets a transceiver of its own.
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (!sink) return std::unexpected(fmt::format("{} 트랙 추가 실패", name));
  GstWebRTCRTPTransceiver* trans = nullptr;
  // g_object_get hands back a reference; transceiver_out adopts it.
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    // NACK feedback in the answer, RTX offered, and a responder that resends
    // lost packets from its history: a lost packet costs a resend, not a key
    // picture.
    if (nack) g_object_set(trans, "do-nack", TRUE, nullptr);
    // The answer names the track after its transceiver ("msid:<stream> <track>").
    // webrtcbin parents the transceiver, which gst_object_set_name refuses;
    // the name is set the way that function sets it.
    GST_OBJECT_LOCK(trans);
    g_free(GST_OBJECT_NAME(trans));
    GST_OBJECT_NAME(trans) = g_strdup(name);
    GST_OBJECT_UNLOCK(trans);
    transceiver_out.reset(trans);
  }
  // The stream half of the msid; the video and the audio track are given different stream ids.
  g_object_set(sink, "msid", stream_id, nullptr);
  GstPad* src_pad = gst_element_get_static_pad(src, "src");
  const GstPadLinkReturn linked = gst_pad_link(src_pad, sink);
  gst_object_unref(src_pad);
  gst_object_unref(sink);
  // A failed link and a pad without a transceiver refuse the track alike.
  if (linked != GST_PAD_LINK_OK || !trans) return std::unexpected(fmt::format("{} 트랙 추가 실패", name));
  src_out = src;
  return {};
}

}  // namespace

// Order matters: the link box first, since every handler connection uses it; then webrtcbin and
// its ICE settings, the agent, both tracks, the handlers and the bus; PLAYING last. Any error
// returns early, and create_peer_connection then calls close(), which stops the partly built
// pipeline.
std::expected<void, std::string> PeerConnection::Impl::build(const std::optional<std::string>& stun_uri) {
  auto owner = peer.lock();
  if (!owner) return std::unexpected(std::string("세션 없음"));
  // Starts with one reference, ours.
  link = CallbackBox<Link>::create(Link{weak_from_this(), strand, video_ssrc});

  // ref_sink takes the floating reference, so the GstRef owns the pipeline outright.
  pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) return std::unexpected(std::string("webrtcbin 생성 실패"));
  gst_bin_add(GST_BIN(pipeline.get()), webrtc);

  // ICE: servers and policy from the configuration.
  const WebRtcIceConfig& ice = owner->ice_config();
  // Max-bundle puts every media on one transport; relay_only limits candidates to TURN relays.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               ice.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
  // Only the TURN servers and the unused list are taken from here; the STUN server was chosen
  // beforehand by create_peer_connection's probe.
  const StackIceServers servers = stack_ice_servers(ice);
  // Without stun_uri, no STUN server is set on webrtcbin.
  if (stun_uri) g_object_set(webrtc, "stun-server", stun_uri->c_str(), nullptr);
  for (const auto& turn : servers.turn_servers) {
    gboolean ok = FALSE;
    // The signal reports success through ok; a single refused TURN server fails the whole build.
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.uri.c_str(), &ok);
    if (!ok) return std::unexpected(fmt::format("TURN 서버 등록 실패: {}", turn.url));
  }
  // A URL that could not be parsed, or a TURN URL given without credentials, is logged here and
  // otherwise left out.
  for (const auto& url : servers.unused) append_webrtc_state_log(fmt::format("ICE 서버 안 씀: {}", url));

  // UDP over IPv4 only, on the addresses local_ice_addresses admits.
  GObject* ice_agent = nullptr;
  // The property hands back a reference, adopted by ice_ref so it is dropped on every return path.
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  if (!ice_agent) return std::unexpected(std::string("ICE 에이전트 없음"));
  GObjRef<GObject> ice_ref(ice_agent);
  // TCP candidates off, UDP on.
  g_object_set(ice_agent, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  NiceAgent* nice = nullptr;
  // The libnice agent beneath webrtcbin's ICE agent, again a reference adopted by nice_ref.
  g_object_get(ice_agent, "agent", &nice, nullptr);
  if (!nice) return std::unexpected(std::string("ICE 에이전트 없음"));
  GObjRef<NiceAgent> nice_ref(nice);
  // No UPnP port mappings: libnice would otherwise probe the local network
  // for a router (multicast discovery) on every connection.
  // Keepalives as Binding requests that must be answered (consent): a
  // browser that vanished without a word then fails the connection, and the
  // session takes its dead path, instead of sending into the void for ever.
  g_object_set(nice, "stun-max-retransmissions", kStunRetransmissions, "upnp", FALSE, "keepalive-conncheck", TRUE,
               nullptr);
  // A refused address is logged and skipped; the build goes on with the rest.
  for (const auto& addr : local_ice_addresses()) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice_agent, "add-local-ip-address", addr.c_str(), &ok);
    if (!ok) append_webrtc_state_log(fmt::format("로컬 주소 추가 실패: {}", addr));
  }
  // Pair selection is only logged; the gathering-done signal ends accept's wait as soon as the
  // agent has finished, even if webrtcbin's own state lags.
  connect_boxed(nice, "new-selected-pair-full", G_CALLBACK(cb_selected_pair), link);
  connect_boxed(nice, "candidate-gathering-done", G_CALLBACK(cb_agent_gathering_done), link);

  // The two tracks.
  if (auto r = add_track(pipeline.get(), webrtc, "video", "drovane", true, video_src, video_transceiver); !r) return r;
  if (auto r = add_track(pipeline.get(), webrtc, "audio", "drovane-audio", false, audio_src, audio_transceiver); !r)
    return r;

  // Handlers.
  connect_boxed(webrtc, "notify::connection-state", G_CALLBACK(cb_connection_state), link);
  connect_boxed(webrtc, "notify::ice-connection-state", G_CALLBACK(cb_ice_connection_state), link);
  connect_boxed(webrtc, "notify::ice-gathering-state", G_CALLBACK(cb_gathering_state), link);
  connect_boxed(webrtc, "on-data-channel", G_CALLBACK(cb_data_channel), link);
  {
    GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    // The sync handler holds its own reference to the box; release_notify drops it when the bus
    // lets go of the handler.
    gst_bus_set_sync_handler(bus.get(), cb_bus, link->retain(), CallbackBox<Link>::release_notify);
  }

  // Playing before any offer has arrived.
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::unexpected(std::string("파이프라인 시작 실패"));
  return {};
}

namespace {

// The offer's own description of one format, as codec preference for the
// answer: the answer then carries exactly this format with its feedback.
CapsRef caps_for_offered_format(const GstSDPMessage* offer, std::string_view kind, int pt) {
  // Only the first media of that kind is looked at: it returns from that media whether or not the
  // format gives caps, and null when the kind is absent or the caps are empty.
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, i);
    if (!media || kind != gst_sdp_media_get_media(media)) continue;
    CapsRef caps(gst_sdp_media_get_caps_from_media(media, pt));
    if (!caps || gst_caps_is_empty(caps.get())) return nullptr;
    // Made writable before the rename, since the caps may be shared.
    caps.reset(gst_caps_make_writable(caps.release()));
    GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    // Renamed so the caps read as RTP caps when used as codec preferences.
    gst_structure_set_name(s, "application/x-rtp");
    return caps;
  }
  return nullptr;
}

// webrtcbin's answer names no a=max-message-size, so the browser would send
// at most 64 KiB and webrtcbin itself would send no more than that either
// (it takes the smaller of both descriptions' values). The local description
// webrtcbin keeps names what we send at most; the text the browser gets
// names what we take (answer_text_for_browser).
void add_max_message_size(GstWebRTCSessionDescription* answer) {
  // Adds our send size only to application media that name none; a value already there is kept. No
  // answer or no SDP does nothing.
  if (!answer || !answer->sdp) return;
  for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); ++i) {
    // The media belongs to the answer, which this code may change, hence the cast away from const.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, i));
    const gchar* kind = media ? gst_sdp_media_get_media(media) : nullptr;
    if (!kind || std::string_view(kind) != "application") continue;
    if (gst_sdp_media_get_attribute_val(media, "max-message-size")) continue;
    gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(kSendMaxMessageSize).c_str());
  }
}

// Swaps our send size for the size the browser is told, in the first matching line only and only
// in CRLF form; text without that line comes back unchanged. The local description webrtcbin keeps
// is not touched.
std::string answer_text_for_browser(std::string text) {
  const std::string ours = fmt::format("a=max-message-size:{}\r\n", kSendMaxMessageSize);
  const std::string theirs = fmt::format("a=max-message-size:{}\r\n", kAnswerMaxMessageSize);
  if (const auto at = text.find(ours); at != std::string::npos) text.replace(at, ours.size(), theirs);
  return text;
}

// What goes through the data channels: the smaller of the browser's limit
// and ours, as webrtcbin works it out from both descriptions.
std::uint64_t send_limit_for(std::uint64_t browser_limit) {
  // A browser limit of 0 gives ours. Otherwise the smaller wins: a browser limit of 65536 gives
  // min(65536, kSendMaxMessageSize).
  return browser_limit == 0 ? kSendMaxMessageSize : std::min(browser_limit, kSendMaxMessageSize);
}

// The first payload type of the answer's m-line of that kind, when the answer
// kept the line (port not 0).
int answered_payload(std::string_view answer, std::string_view kind) {
  // Finds the first m= line of that kind. A port of exactly "0 " means the answer refused the
  // media: -1. Otherwise the first format offered_formats reports for that kind in the whole
  // answer, or -1 when it reports none. No such line also gives -1.
  const std::string prefix = fmt::format("m={} ", kind);
  std::size_t pos = 0;
  while (pos < answer.size()) {
    const auto nl = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(prefix)) {
      if (line.substr(prefix.size()).starts_with("0 ")) return -1;
      const auto formats = offered_formats(answer, kind);
      return formats.empty() ? -1 : formats.front().payload_type;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return -1;
}

}  // namespace

// Checks the offer, sets track caps and codec preferences, then runs set-remote, create-answer and
// set-local through promises with the operation timeout. It then waits for gathering, reads the
// local description with every candidate in it, and publishes the payload types.
asio::awaitable<std::expected<std::string, std::string>> PeerConnection::Impl::accept(std::string offer_text) {
  using R = std::expected<std::string, std::string>;
  // A connection already closed refuses the offer before anything is set on it.
  if (closed.load()) co_return R(std::unexpect, "연결이 닫힘");
  // The cheap text test comes first, then check_offer's stricter reading of the sections, mids and
  // BUNDLE group.
  if (auto ok = check_sdp_text(offer_text); !ok) co_return R(std::unexpect, ok.error());
  // webrtcbin trusts what it is given; the offer's shape is checked first.
  const auto checked = check_offer(offer_text);
  if (!checked) co_return R(std::unexpect, checked.error());
  // Stored before the remote description is set, so each data channel that opens later gets the
  // negotiated limit in on_data_channel.
  send_limit.store(send_limit_for(checked->max_message_size), std::memory_order_relaxed);
  GstSDPMessage* sdp = nullptr;
  // Once parsed, the message is handed to the session description, which owns it from then on; sdp
  // is freed here only on failure.
  if (gst_sdp_message_new_from_text(offer_text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    co_return R(std::unexpect, "SDP offer가 아님");
  }
  DescriptionRef offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));

  // One H.264 (packetization-mode 1) and one Opus format from the offer.
  const auto video_choice = choose_h264_payload(offered_formats(offer_text, "video"));
  const auto audio_choice = choose_opus_payload(offered_formats(offer_text, "audio"));
  CapsRef video_pref = video_choice ? caps_for_offered_format(sdp, "video", *video_choice) : nullptr;
  if (!video_pref)
    video_pref.reset(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,packetization-mode=(string)1"));
  CapsRef audio_pref = audio_choice ? caps_for_offered_format(sdp, "audio", *audio_choice) : nullptr;
  if (!audio_pref)
    audio_pref.reset(gst_caps_from_string(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2"));
  g_object_set(video_transceiver.get(), "codec-preferences", video_pref.get(), nullptr);
  g_object_set(audio_transceiver.get(), "codec-preferences", audio_pref.get(), nullptr);
  // Payload type and SSRC go into the source caps; with no choice no caps are set and the payload
  // type stays -1, so that track writes nothing.
  if (video_choice) {
    CapsRef caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                     G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                     *video_choice, "ssrc", G_TYPE_UINT, video_ssrc, nullptr));
    g_object_set(video_src, "caps", caps.get(), nullptr);
  }
  if (audio_choice) {
    CapsRef caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                     G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                                     G_TYPE_STRING, "2", "payload", G_TYPE_INT, *audio_choice, "ssrc", G_TYPE_UINT,
                                     audio_ssrc, nullptr));
    g_object_set(audio_src, "caps", caps.get(), nullptr);
  }

  // (Callables are named before the co_await: g++ 12 mishandles temporaries
  // with destructors inside co_await expressions.)
  const std::function<void(GstPromise*)> set_remote = [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "set-remote-description", offer.get(), p);
  };
  auto remote = co_await run_promise(strand, timeouts.operation, set_remote);
  if (!remote) co_return R(std::unexpect, fmt::format("set-remote-description: {}", remote.error()));

  const std::function<void(GstPromise*)> create_answer = [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
  };
  auto created = co_await run_promise(strand, timeouts.operation, create_answer);
  if (!created) co_return R(std::unexpect, fmt::format("create-answer: {}", created.error()));
  GstWebRTCSessionDescription* answer_raw = nullptr;
  // The reply belongs to the promise; gst_structure_get hands back a reference to the answer,
  // adopted by the DescriptionRef.
  const GstStructure* reply = gst_promise_get_reply(created->get());
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer_raw, nullptr);
  DescriptionRef answer(answer_raw);
  if (!answer) co_return R(std::unexpect, std::string("create-answer: answer 없음"));

  // Before set-local-description, so the local description webrtcbin keeps carries our send size.
  add_max_message_size(answer.get());
  const std::function<void(GstPromise*)> set_local = [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "set-local-description", answer.get(), p);
  };
  auto local = co_await run_promise(strand, timeouts.operation, set_local);
  if (!local) co_return R(std::unexpect, fmt::format("set-local-description: {}", local.error()));

  // rtpbin's sessions and the SCTP and DTLS transports exist only once the local description is
  // set.
  connect_rtcp_sessions();
  watch_transports();
  // The send path is traced once per connection, even if accept runs again.
  if (!send_path_traced) {
    send_path_traced = true;
    trace_send_path(webrtc, video_src, video_ssrc);
  }

  // No trickle: the answer goes out with every candidate in it.
  if (!co_await gathered->wait(timeouts.gathering)) {
    append_webrtc_state_log(fmt::format("ICE 후보 수집 시간 초과: webrtcbin {}, ICE 에이전트 {}",
                                        gathering_state_name(gathering_state), agent_gathered ? "끝" : "수집 중"));
    co_return R(std::unexpect, std::string("ICE 후보 수집 시간 초과"));
  }
  // The agent finished first: a get-stats request queued behind webrtcbin's pending tasks returns
  // only after every candidate has been written into the local description.
  if (gathering_state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    // The agent handed every candidate to webrtcbin before it said it was
    // done; webrtcbin writes them into the local description in tasks it
    // runs in order. A request queued behind them (statistics) returns once
    // they have all run.
    const std::function<void(GstPromise*)> barrier = [&](GstPromise* p) {
      g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
    };
    if (auto done = co_await run_promise(strand, timeouts.operation, barrier); !done)
      co_return R(std::unexpect, fmt::format("get-stats: {}", done.error()));
  }

  // Read only after gathering, so the text carries every candidate.
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, "local-description", &desc, nullptr);
  DescriptionRef local_desc(desc);
  std::string text = description_text(local_desc.get());
  if (text.empty()) co_return R(std::unexpect, std::string("local_description 없음"));
  // Only a track with a chosen format gets a payload type; a refused m-line still yields -1.
  // Stored with release so the writers' acquire load sees it.
  if (video_choice) video_pt.store(answered_payload(text, "video"), std::memory_order_release);
  if (audio_choice) audio_pt.store(answered_payload(text, "audio"), std::memory_order_release);
  // The browser's copy carries our receive limit in place of our send limit.
  co_return answer_text_for_browser(std::move(text));
}

// Session ids 0 to 15 are asked for; an id without a session gives null and is skipped.
void PeerConnection::Impl::connect_rtcp_sessions() {
  GstRef<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!rtpbin) return;
  // With bundling every stream shares the session of the bundle; without it
  // each m-line has its own. Every session that exists is watched, and each
  // read is sorted by the SSRCs it is about.
  for (guint id = 0; id < 16; ++id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
    if (!session) continue;
    bool known = false;
    // Compared by pointer; a session already watched has the extra reference the signal returned
    // dropped at once.
    for (const auto& s : rtcp_sessions) known = known || s.get() == session;
    if (known) {
      g_object_unref(session);
      continue;
    }
    connect_boxed(session, "on-receiving-rtcp", G_CALLBACK(cb_receiving_rtcp), link);
    // The vector adopts the reference the signal handed back.
    rtcp_sessions.emplace_back(session);
  }
}

// Only when webrtcbin has an SCTP transport; its DTLS transport is watched only if the SCTP
// transport names one. Both references are kept for the watchers' lifetime.
void PeerConnection::Impl::watch_transports() {
  // A page that closes its connection says so on the wire: DTLS close_notify
  // and the end of the SCTP association. The ICE layer would only notice
  // once its consent checks fail, most of a minute later.
  GstWebRTCSCTPTransport* sctp = nullptr;
  // A reference, adopted by ref at once.
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GObjRef<GObject> ref(G_OBJECT(sctp));
    connect_boxed(ref.get(), "notify::state", G_CALLBACK(cb_sctp_state), link);
    GstWebRTCDTLSTransport* dtls = nullptr;
    // The DTLS transport beneath SCTP, also a reference, adopted by dref.
    g_object_get(ref.get(), "transport", &dtls, nullptr);
    watched_transports.push_back(std::move(ref));
    if (dtls) {
      GObjRef<GObject> dref(G_OBJECT(dtls));
      connect_boxed(dref.get(), "notify::state", G_CALLBACK(cb_dtls_state), link);
      watched_transports.push_back(std::move(dref));
    }
  }
}

// The exchange makes only the first call act. A connection whose pipeline was never built is still
// marked closed.
void PeerConnection::Impl::close() {
  if (closed.exchange(true)) return;
  if (!pipeline) return;
  // A reference for the stopping thread; the pipeline member keeps its own until the Impl is
  // destroyed.
  GstElement* pipe = GST_ELEMENT(gst_object_ref(pipeline.get()));
  {
    auto& t = close_tracker();
    std::lock_guard lk(t.mu);
    // Counted before the stop is started, so a waiter can never see zero while a stop is under
    // way.
    ++t.pending;
  }
  // Stopping joins GStreamer's threads; it must not hold up the runtime, nor
  // run on one of GStreamer's own threads.
  if (!base::spawn_detached("webrtc-close", [pipe] { stop_pipeline(pipe); })) stop_pipeline(pipe);
}

namespace {

// The packet as a buffer of the track: its payload type and SSRC put in.
GstBuffer* track_buffer(std::span<const std::uint8_t> packet, int pt, std::uint32_t ssrc) {
  // Copies the packet and puts in the track's payload type and SSRC. Byte 1 keeps its top bit (the
  // marker) and takes the low seven bits of pt: 0xE0 with pt 102 gives 0x80 | 0x66 = 0xE6. Bytes 8
  // to 11 take the SSRC in network order. Callers ensure the packet is at least a header long; a
  // failed map gives null.
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return nullptr;
  }
  std::copy(packet.begin(), packet.end(), map.data);
  map.data[1] = static_cast<guint8>((map.data[1] & 0x80) | (pt & 0x7F));
  base::store_be(map.data + 8, static_cast<std::uint32_t>(ssrc));
  gst_buffer_unmap(buf, &map);
  return buf;
}

}  // namespace

// The acquire load pairs with accept's release store of the payload type. The appsrc takes the
// buffer whether or not the push succeeds.
bool PeerConnection::Impl::write_rtp(GstElement* src, const std::atomic<int>& pt_cell, std::uint32_t ssrc,
                                     std::span<const std::uint8_t> packet) {
  const int pt = pt_cell.load(std::memory_order_acquire);
  if (pt < 0 || closed.load(std::memory_order_relaxed) || packet.size() < kRtpHeaderSize) return false;
  GstBuffer* buf = track_buffer(packet, pt, ssrc);
  return buf && gst_app_src_push_buffer(GST_APP_SRC(src), buf) == GST_FLOW_OK;
}

// Returns how many packets went into the list pushed to the appsrc, or 0 when none could be built,
// the payload type is unknown, the connection is closed, or the push failed. Packets shorter than
// a header are skipped without a word.
std::size_t PeerConnection::Impl::write_rtp_list(GstElement* src, const std::atomic<int>& pt_cell, std::uint32_t ssrc,
                                                 std::span<const std::vector<std::uint8_t>> packets) {
  const int pt = pt_cell.load(std::memory_order_acquire);
  if (pt < 0 || closed.load(std::memory_order_relaxed)) return 0;
  // One list: the source's thread is woken once per picture and carries all
  // its packets through the pipeline in one go, instead of once per packet.
  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
  for (const auto& packet : packets) {
    if (packet.size() < kRtpHeaderSize) continue;
    if (GstBuffer* buf = track_buffer(packet, pt, ssrc)) gst_buffer_list_add(list, buf);
  }
  const std::size_t n = gst_buffer_list_length(list);
  // An empty list is freed here rather than pushed.
  if (n == 0) {
    gst_buffer_list_unref(list);
    return 0;
  }
  return gst_app_src_push_buffer_list(GST_APP_SRC(src), list) == GST_FLOW_OK ? n : 0;
}

// ---- handlers (strand)

void PeerConnection::Impl::on_connection_state(int gst_state) {
  // webrtcbin counts from new = 0: its 0 becomes 1, its 2 becomes 3. Anything outside 1 to 6
  // becomes Unspecified.
  const int v = gst_state + 1;  // the stack's numbering starts at new = 1
  const auto st = (v >= 1 && v <= 6) ? static_cast<PeerConnectionState>(v) : PeerConnectionState::Unspecified;
  state.store(static_cast<int>(st), std::memory_order_release);
  const std::string_view name = peer_connection_state_name(st);
  fmt::print(stderr, "[webrtc] pc 상태: {}\n", name);
  append_webrtc_state_log(fmt::format("pc state: {} (세대 {})", name, generation));
  auto owner = peer.lock();
  if (!owner) return;
  // Connected asks for a key picture at once, and once more a second later.
  if (st == PeerConnectionState::Connected) {
    if (owner->callbacks().keyframe_request) owner->callbacks().keyframe_request();
    // A second request a second later, for a browser whose decoder was not
    // ready for the first key picture.
    auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::seconds(1));
    timer->async_wait([timer, w = std::weak_ptr<WebRtcPeer>(owner)](const boost::system::error_code&) {
      if (auto p = w.lock())
        if (p->callbacks().keyframe_request) p->callbacks().keyframe_request();
    });
  } else if (st == PeerConnectionState::Failed || st == PeerConnectionState::Closed) {
    // Failed and Closed take the dead path; Disconnected only logs.
    report_dead_if_current(*owner);
  }
}

// Reports only when this Impl is the one in place and has the current generation, and only once; a
// connection already replaced ends silently.
void PeerConnection::Impl::report_dead_if_current(WebRtcPeer& owner) {
  // Only the connection in place ends the session: a replaced one is done.
  const auto current = owner.current_connection();
  if (dead_reported || owner.current_generation() != generation || !current || &current->impl() != this) return;
  dead_reported = true;
  if (owner.callbacks().dead_connection) owner.callbacks().dead_connection();
}

// Every transport change is logged; only a transport that closed while we had not closed it counts
// as a dead connection.
void PeerConnection::Impl::on_transport_state(std::string what, bool transport_closed) {
  append_webrtc_state_log(fmt::format("{} (세대 {})", what, generation));
  if (!transport_closed || closed.load(std::memory_order_relaxed)) return;
  if (auto owner = peer.lock()) report_dead_if_current(*owner);
}

void PeerConnection::Impl::on_ice_connection_state(int gst_state) {
  append_webrtc_state_log(fmt::format("ice state: {}", ice_connection_state_name(gst_state)));
}

// COMPLETE ends the wait; any other state is only recorded.
void PeerConnection::Impl::on_gathering_state(int gst_state) {
  gathering_state = gst_state;
  if (gst_state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) gathered->set();
}

// Ends the wait even while webrtcbin's own state still says gathering; accept then waits on the
// get-stats barrier.
void PeerConnection::Impl::on_agent_gathering_done() {
  agent_gathered = true;
  gathered->set();
}

void PeerConnection::Impl::on_selected_pair(std::string text) { append_webrtc_state_log(text); }

// Registration replaces any channel already registered under the same label.
void PeerConnection::Impl::on_data_channel(std::shared_ptr<DataChannel> channel) {
  // Set before the registry lock hands the channel to senders.
  channel->impl().max_message_size = send_limit.load(std::memory_order_relaxed);
  if (auto owner = peer.lock()) owner->register_data_channel(std::move(channel));
}

// Counts the message and stamps its time, then hands it to the route callback, if one is set.
void PeerConnection::Impl::on_data_channel_message(const std::string& label, std::vector<std::uint8_t> message) {
  auto owner = peer.lock();
  if (!owner) return;
  WebRtcStats& stats = *owner->stats();
  stats.agent_messages.fetch_add(1, std::memory_order_relaxed);
  stats.last_agent_message_ms.store(elapsed_ms_plus_one(stats.start), std::memory_order_relaxed);
  if (owner->callbacks().message_route) owner->callbacks().message_route(label, std::move(message));
}

// The browser's presence is stamped for every read. Counters and receiver-report fields are
// updated only for reads about our video SSRC, and a picture-loss request is then passed through
// the gate.
void PeerConnection::Impl::on_rtcp_read(RtcpReadSummary s) {
  auto owner = peer.lock();
  if (!owner) return;
  WebRtcStats& stats = *owner->stats();
  constexpr auto R = std::memory_order_relaxed;
  // Any report of the browser shows it is there, video or not (a session
  // whose capture failed has no video for it to report on).
  stats.last_browser_rtcp_ms.store(elapsed_ms_plus_one(stats.start), R);
  if (!s.about_video) return;
  stats.rtcp_count.fetch_add(1, R);
  stats.last_rtcp_ms.store(elapsed_ms_plus_one(stats.start), R);
  if (s.report) {
    stats.report_sequence.store(std::uint64_t(s.report->extended_highest_sequence) + 1, R);
    stats.report_fraction_lost.store(s.report->fraction_lost, R);
    stats.report_total_lost.store(s.report->cumulative_lost, R);
  }
  if (!s.picture_loss) return;
  stats.picture_loss_count.fetch_add(1, R);
  const auto now = std::chrono::steady_clock::now();
  const double t = seconds_since_first_picture_loss(now);
  // The gate decides: an accepted request asks for a key picture, a refused one is only logged
  // with the time since the last one accepted.
  const auto d = picture_loss_gate.offer(now);
  if (d.accepted) {
    append_webrtc_state_log(fmt::format("t={:.3f} rtcp: PLI/FIR → keyframe", t));
    if (owner->callbacks().keyframe_request) owner->callbacks().keyframe_request();
  } else {
    append_webrtc_state_log(
        fmt::format("t={:.3f} rtcp: PLI/FIR 무시(직전 수락 {}ms 전)", t, d.since_last_accepted.count()));
  }
}

void PeerConnection::Impl::on_pipeline_message(std::string text) { append_webrtc_state_log(text); }

// ---- GStreamer callbacks (any thread): copy, then post to the strand

void PeerConnection::Impl::cb_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  // The property is read on the calling thread and only the value is posted; the handler on the
  // strand never reads webrtcbin.
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &st, nullptr);
  post(data, [v = static_cast<int>(st)](Impl& self) { self.on_connection_state(v); });
}

void PeerConnection::Impl::cb_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &st, nullptr);
  post(data, [v = static_cast<int>(st)](Impl& self) { self.on_ice_connection_state(v); });
}

void PeerConnection::Impl::cb_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
  post(data, [v = static_cast<int>(st)](Impl& self) { self.on_gathering_state(v); });
}

void PeerConnection::Impl::cb_agent_gathering_done(NiceAgent*, guint, gpointer data) {
  post(data, [](Impl& self) { self.on_agent_gathering_done(); });
}

// Runs on a GStreamer thread. The wrapper takes a reference of its own to the channel. The message
// handlers share one new box; after both have connected, our reference to it is released.
void PeerConnection::Impl::cb_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  if (!channel) return;
  CallbackBox<Link>::Use link(data);
  gchar* label_raw = nullptr;
  g_object_get(channel, "label", &label_raw, nullptr);
  GText label_text(label_raw);
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->channel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  // A channel without a label is registered under the empty label.
  impl->label = label_raw ? label_raw : "";
  auto wrapped = std::make_shared<DataChannel>(std::move(impl));
  const std::string label = wrapped->label();
  // Registration is posted before the message handlers exist, so on the
  // strand it always comes before the channel's first message.
  asio::post(link->strand, [w = link->pc, wrapped] {
    if (auto self = w.lock()) self->on_data_channel(wrapped);
  });
  auto* channel_link = CallbackBox<ChannelLink>::create(ChannelLink{link->pc, link->strand, label});
  connect_boxed(channel, "on-message-string", G_CALLBACK(cb_message_string), channel_link);
  connect_boxed(channel, "on-message-data", G_CALLBACK(cb_message_data), channel_link);
  channel_link->release();  // the handlers hold it now
}

namespace {
// Copies out of the Use before posting: the task carries the label and bytes by value and reaches
// the connection only through the weak pointer.
void post_message(gpointer data, std::vector<std::uint8_t> bytes) {
  using ChannelLink = PeerConnection::Impl::ChannelLink;
  CallbackBox<ChannelLink>::Use link(data);
  asio::post(link->strand, [w = link->pc, label = link->label, bytes = std::move(bytes)]() mutable {
    if (auto self = w.lock()) self->on_data_channel_message(label, std::move(bytes));
  });
}
}  // namespace

void PeerConnection::Impl::cb_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  // A null text is delivered as an empty message.
  const std::string_view s = text ? std::string_view(text) : std::string_view();
  post_message(data, std::vector<std::uint8_t>(s.begin(), s.end()));
}

void PeerConnection::Impl::cb_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  // Null bytes or null data give an empty message.
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  post_message(data, p ? std::vector<std::uint8_t>(p, p + size) : std::vector<std::uint8_t>());
}

void PeerConnection::Impl::cb_selected_pair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                                            gpointer data) {
  // A pair missing either candidate is not logged.
  if (!local || !remote) return;
  char la[NICE_ADDRESS_STRING_LEN] = {};
  char ra[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&local->addr, la);
  nice_address_to_string(&remote->addr, ra);
  std::string text = fmt::format("선택 경로: {}:{}({}) ↔ {}:{}({})", la, nice_address_get_port(&local->addr),
                                 candidate_type_name(local->type), ra, nice_address_get_port(&remote->addr),
                                 candidate_type_name(remote->type));
  post(data, [text = std::move(text)](Impl& self) mutable { self.on_selected_pair(std::move(text)); });
}

// The buffer is valid only during the callback, so it is read here and only the summary is posted;
// a buffer that cannot be mapped is dropped.
void PeerConnection::Impl::cb_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  if (!buffer) return;
  CallbackBox<Link>::Use link(data);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  RtcpReadSummary s = summarize_rtcp_read(std::span<const std::uint8_t>(map.data, map.size), link->video_ssrc);
  gst_buffer_unmap(buffer, &map);
  post(data, [s](Impl& pc) { pc.on_rtcp_read(s); });
}

void PeerConnection::Impl::cb_sctp_state(GObject* transport, GParamSpec*, gpointer data) {
  GstWebRTCSCTPTransportState st = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &st, nullptr);
  // Only CLOSED marks the transport as ended; every other state is only logged.
  const bool ended = st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
  post(data, [ended, name = sctp_state_name(st)](Impl& self) {
    self.on_transport_state(fmt::format("sctp state: {}", name), ended);
  });
}

void PeerConnection::Impl::cb_dtls_state(GObject* transport, GParamSpec*, gpointer data) {
  GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &st, nullptr);
  const bool ended = st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED;
  post(data, [ended, name = dtls_state_name(st)](Impl& self) {
    self.on_transport_state(fmt::format("dtls state: {}", name), ended);
  });
}

// Errors and warnings become a line for the state log, built on the posting thread; the GError and
// debug string are freed here.
GstBusSyncReply PeerConnection::Impl::cb_bus(GstBus*, GstMessage* msg, gpointer data) {
  const GstMessageType type = GST_MESSAGE_TYPE(msg);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR)
      gst_message_parse_error(msg, &err, &debug);
    else
      gst_message_parse_warning(msg, &err, &debug);
    const GstObject* src = GST_MESSAGE_SRC(msg);
    std::string text =
        fmt::format("gst {}: {} ({})", type == GST_MESSAGE_ERROR ? "오류" : "경고",
                    err && err->message ? err->message : "?", src && GST_OBJECT_NAME(src) ? GST_OBJECT_NAME(src) : "?");
    if (err) g_error_free(err);
    g_free(debug);
    post(data, [text = std::move(text)](Impl& self) mutable { self.on_pipeline_message(std::move(text)); });
  }
  // Nobody pops the bus: every message is dropped here so none piles up.
  return GST_BUS_DROP;
}

// ---- PeerConnection

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing on destruction stops the pipeline even while posted tasks or other handles still hold
// the Impl.
PeerConnection::~PeerConnection() { impl_->close(); }
std::uint64_t PeerConnection::generation() const { return impl_->generation; }
PeerConnectionState PeerConnection::state() const {
  return static_cast<PeerConnectionState>(impl_->state.load(std::memory_order_acquire));
}

// Spawned onto the strand so accept runs between the handlers, never beside them; the Impl is
// captured so it outlives the operation.
asio::awaitable<std::expected<std::string, std::string>> PeerConnection::accept_offer(std::string offer_sdp) {
  auto impl = impl_;
  auto run = [impl, offer = std::move(offer_sdp)]() mutable { return impl->accept(std::move(offer)); };
  co_return co_await asio::co_spawn(impl->strand, std::move(run), asio::use_awaitable);
}

namespace {
// An empty string when webrtcbin has no such description yet.
std::string description_property(GstElement* webrtc, const char* name) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(webrtc, name, &d, nullptr);
  DescriptionRef ref(d);
  return description_text(ref.get());
}
}  // namespace

std::string PeerConnection::remote_description() const {
  return description_property(impl_->webrtc, "remote-description");
}
std::string PeerConnection::local_description() const {
  return description_property(impl_->webrtc, "local-description");
}

// Video goes as one list per call, audio as single packets.
std::size_t PeerConnection::write_video_rtp(std::span<const std::vector<std::uint8_t>> packets) {
  return impl_->write_rtp_list(impl_->video_src, impl_->video_pt, impl_->video_ssrc, packets);
}
bool PeerConnection::write_audio_rtp(std::span<const std::uint8_t> packet) {
  return impl_->write_rtp(impl_->audio_src, impl_->audio_pt, impl_->audio_ssrc, packet);
}

void PeerConnection::close() { impl_->close(); }

// ---------------------------------------------------------------- the wrapper

WebRtcPeer::WebRtcPeer(asio::any_io_executor runtime, WebRtcIceConfig ice, WebRtcCallbacks callbacks,
                       WebRtcTimeouts timeouts)
    : strand_(asio::make_strand(runtime)), ice_(std::move(ice)), callbacks_(std::move(callbacks)), timeouts_(timeouts) {
  // The tracks' initial RTP timestamps and sequence numbers are derived from the current
  // wall-clock time.
  const InitialRtpStates initial = slice_initial_rtp_states(unix_epoch_nanos(std::chrono::system_clock::now()));
  video_.start = std::chrono::steady_clock::now();
  video_.base_timestamp = initial.video_base_timestamp;
  video_.next_sequence = initial.video_sequence;
  audio_.start = std::chrono::steady_clock::now();
  audio_.base_timestamp = initial.audio_base_timestamp;
  audio_.next_sequence = initial.audio_sequence;
  // The stats clock starts with the video track's start.
  stats_ = std::make_shared<WebRtcStats>(video_.start);
}

WebRtcPeer::~WebRtcPeer() = default;

// Always owned by a shared_ptr: install_connection relies on shared_from_this.
std::shared_ptr<WebRtcPeer> WebRtcPeer::create(asio::any_io_executor runtime, WebRtcIceConfig ice,
                                               WebRtcCallbacks callbacks, WebRtcTimeouts timeouts) {
  return std::shared_ptr<WebRtcPeer>(new WebRtcPeer(runtime, std::move(ice), std::move(callbacks), timeouts));
}

// Readers take the shared lock and get their own handle, so the connection stays alive while they
// use it even if it is replaced meanwhile.
PeerConnectionHandle WebRtcPeer::current_connection() const {
  std::shared_lock lk(current_mu_);
  return current_;
}

// Swaps the connection in on the strand and returns the one it replaces. A new connection that
// already failed or closed is reported here, since its state handler ran while another connection
// was current and passed it by.
asio::awaitable<PeerConnectionHandle> WebRtcPeer::install_connection(PeerConnectionHandle pc) {
  auto self = shared_from_this();
  auto swap = [self, pc]() -> asio::awaitable<PeerConnectionHandle> {
    PeerConnectionHandle old;
    {
      std::unique_lock lk(self->current_mu_);
      old = std::exchange(self->current_, pc);
      // Published under the lock, so report_dead_if_current sees the generation and the handle
      // change together.
      self->generation_.store(pc->generation(), std::memory_order_release);
    }
    // Its state handler ran before it was in place and let it pass.
    const auto st = pc->state();
    if ((st == PeerConnectionState::Failed || st == PeerConnectionState::Closed) && self->callbacks_.dead_connection)
      self->callbacks_.dead_connection();
    co_return old;
  };
  co_return co_await asio::co_spawn(strand_, std::move(swap), asio::use_awaitable);
}

// Whether a channel with this label has been registered, under the registry lock.
bool WebRtcPeer::is_data_channel_registered(std::string_view label) const {
  std::lock_guard lk(channels_mu_);
  return channels_.find(label) != channels_.end();
}

// The channel registered under this label, or null.
std::shared_ptr<DataChannel> WebRtcPeer::data_channel(std::string_view label) const {
  std::lock_guard lk(channels_mu_);
  auto it = channels_.find(label);
  return it == channels_.end() ? nullptr : it->second;
}

void WebRtcPeer::register_data_channel(std::shared_ptr<DataChannel> channel) {
  // Declared before the lock, so the channel it replaces is destroyed after the lock has been
  // released.
  std::shared_ptr<DataChannel> replaced;  // released after the lock
  std::lock_guard lk(channels_mu_);
  auto& slot = channels_[channel->label()];
  replaced = std::exchange(slot, std::move(channel));
}

// No connection in place means nothing is written: 0.
std::size_t WebRtcPeer::write_video_rtp(std::span<const std::vector<std::uint8_t>> packets) const {
  auto pc = current_connection();
  return pc ? pc->write_video_rtp(packets) : 0;
}

bool WebRtcPeer::write_audio_rtp(std::span<const std::uint8_t> packet) const {
  auto pc = current_connection();
  return pc && pc->write_audio_rtp(packet);
}

// ---------------------------------------------------------------- free functions

asio::awaitable<std::expected<PeerConnectionHandle, std::string>> create_peer_connection(
    std::shared_ptr<WebRtcPeer> peer, std::uint64_t generation) {
  using R = std::expected<PeerConnectionHandle, std::string>;
  // Runs on the strand: GStreamer set up, then the first STUN server that answers within
  // kStunProbeWait is chosen; none answering leaves the connection without one. A failed build is
  // closed before the error returns.
  const Strand strand = peer->strand();
  auto build = [peer, generation]() -> asio::awaitable<R> {
    if (auto ok = ensure_gstreamer(); !ok) co_return R(std::unexpect, ok.error());
    std::optional<std::string> stun_uri;
    if (auto stun =
            co_await first_answering_stun_server(stack_ice_servers(peer->ice_config()).stun_servers, kStunProbeWait))
      stun_uri = stun->uri;
    auto impl = std::make_shared<PeerConnection::Impl>(peer, generation);
    if (auto built = impl->build(stun_uri); !built) {
      impl->close();
      co_return R(std::unexpect, built.error());
    }
    co_return std::make_shared<PeerConnection>(std::move(impl));
  };
  co_return co_await asio::co_spawn(strand, std::move(build), asio::use_awaitable);
}

PeerConnectionHandle current_peer_connection(const WebRtcPeer& peer) { return peer.current_connection(); }

bool is_data_channel_registered(const WebRtcPeer& peer, std::string_view label) {
  return peer.is_data_channel_registered(label);
}

void close_peer_connection_task(PeerConnectionHandle pc) {
  if (pc) pc->close();
}

// Looser than check_offer: spaces, CR and LF before the version line are allowed. The text must
// then parse as SDP at all.
std::expected<void, std::string> check_sdp_text(std::string_view text) {
  // GStreamer's parser takes almost any text; an offer must at least begin
  // with the version line and hold no NUL.
  std::string_view head = text;
  while (!head.empty() && (head.front() == ' ' || head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  if (!head.starts_with("v=") || text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("SDP offer가 아님"));
  // The parser needs GStreamer set up.
  if (auto ok = ensure_gstreamer(); !ok) return ok;
  GstSDPMessage* sdp = nullptr;
  const std::string copy(text);
  const bool parsed = gst_sdp_message_new_from_text(copy.c_str(), &sdp) == GST_SDP_OK && sdp;
  if (sdp) gst_sdp_message_free(sdp);
  if (!parsed) return std::unexpected(std::string("SDP offer가 아님"));
  return {};
}

// True when every pipeline stop under way has finished within the limit; false on timeout.
bool wait_for_closed_pipelines(std::chrono::milliseconds limit) {
  auto& t = close_tracker();
  std::unique_lock lk(t.mu);
  return t.cv.wait_for(lk, limit, [&] { return t.pending == 0; });
}

std::vector<std::string> local_ice_addresses() {
  std::vector<std::string> usable, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const std::uint32_t a = ntohl(sin->sin_addr.s_addr);
    if ((a >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    if ((i->ifa_flags & IFF_LOOPBACK) || (a >> 24) == 127)
      loopback.emplace_back(text);
    else
      usable.emplace_back(text);
  }
  freeifaddrs(list);
  if (!usable.empty()) return usable;
  return loopback;
}

}  // namespace drovane::webrtc

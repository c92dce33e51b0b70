#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "drovane/webrtc/ice_config.h"
#include "drovane/webrtc/rtp.h"
#include "drovane/webrtc/stats.h"

// The WebRTC road's peer wrapper on GStreamer's webrtcbin.
//
// One WebRtcPeer lives for the whole browser session. It holds the current
// peer connection and its generation, the RTP state of the two local tracks,
// the registry of the agent's data channels, the session's callbacks, the
// statistics and the ICE configuration. Each PeerConnection is one pipeline:
// webrtcbin with one appsrc of ready RTP per track (video H.264 "video" in
// stream "drovane", audio Opus 48000/2 "audio" in stream "drovane-audio").
//
// Threads: everything the wrapper does runs on its own strand of the worker's
// multi-threaded runtime, and so do the session's callbacks it calls.
// GStreamer's threads only copy what they report and post it to that strand.
// The registry, the RTP states and the current connection sit behind short
// locks so the session's tasks can use them from their own strands.
namespace drovane::webrtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Deadlines of the stack's operations: a stuck stack ends the attempt with an
// error instead of hanging the caller.
struct WebRtcTimeouts {
  std::chrono::milliseconds operation{10000};  // each promise of webrtcbin
  std::chrono::milliseconds gathering{20000};  // ICE gathering to complete
};

struct WebRtcCallbacks {
  // A message of the agent on a data channel (text and binary alike).
  std::function<void(const std::string& label, std::vector<std::uint8_t> message)> message_route;
  // The video needs a key picture.
  std::function<void()> keyframe_request;
  // The current connection failed or closed.
  std::function<void()> dead_connection;
};

// Connection states as the session logs them (0 is never reported).
enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_connection_state_name(PeerConnectionState s);

// What the answer the browser gets names as a=max-message-size: webrtcbin
// hands a larger incoming message on in pieces (at its SCTP partial delivery
// point, a little above 64 KiB), so the browser must send no more.
inline constexpr std::uint64_t kAnswerMaxMessageSize = 64 * 1024;
// The most we send the browser in one message, when its offer allows that
// much (Chromium takes 256 KiB). webrtcbin sends no more than the smaller of
// both descriptions' values, so its own local description carries this one.
inline constexpr std::uint64_t kSendMaxMessageSize = 256 * 1024;

// One data channel the agent opened.
class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::unique_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  bool is_open() const;
  // The largest message the browser takes on this connection (its offer's
  // a=max-message-size, at most what our answer names), 0 for any size.
  std::uint64_t max_message_size() const;
  // Bytes handed to the stack and not yet sent.
  std::uint64_t buffered_amount() const;
  // Hands the message to the stack; fails when the channel is not open.
  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes);

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class WebRtcPeer;

// One peer connection (one webrtcbin pipeline).
class PeerConnection {
 public:
  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  std::uint64_t generation() const;
  PeerConnectionState state() const;

  // The answering side of one offer/answer exchange: the offer as remote
  // description, an answer with one H.264 (packetization-mode 1) and one
  // Opus format, the answer as local description, then complete candidate
  // gathering. Gives the local description with its candidates (no trickle).
  boost::asio::awaitable<std::expected<std::string, std::string>> accept_offer(std::string offer_sdp);

  // SDP texts of the descriptions in use, empty when there is none.
  std::string remote_description() const;
  std::string local_description() const;

  // Ready RTP packets for the track: the payload type and SSRC are put in
  // here. A picture's packets go to the pipeline in one hand-over; gives how
  // many the track took: all but those shorter than an RTP header, or none
  // when the track is not negotiated or the connection is closed.
  std::size_t write_video_rtp(std::span<const std::vector<std::uint8_t>> packets);
  // One packet; false when the track is not negotiated or the connection is closed.
  bool write_audio_rtp(std::span<const std::uint8_t> packet);

  // Stops the pipeline in the background; idempotent.
  void close();

  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
using PeerConnectionHandle = std::shared_ptr<PeerConnection>;

class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer> {
 public:
  // `runtime` is the worker's runtime; the wrapper takes a strand of it.
  static std::shared_ptr<WebRtcPeer> create(boost::asio::any_io_executor runtime, WebRtcIceConfig ice,
                                            WebRtcCallbacks callbacks, WebRtcTimeouts timeouts = {});
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  const Strand& strand() const { return strand_; }
  const WebRtcIceConfig& ice_config() const { return ice_; }
  const WebRtcCallbacks& callbacks() const { return callbacks_; }
  const WebRtcTimeouts& timeouts() const { return timeouts_; }
  const std::shared_ptr<WebRtcStats>& stats() const { return stats_; }

  // Generation of the connection in place (acquire load). The first
  // connection is created with the initial value.
  std::uint64_t current_generation() const { return generation_.load(std::memory_order_acquire); }
  static constexpr std::uint64_t kInitialGeneration = 1;

  // The connection in place (read lock held only to copy the handle).
  PeerConnectionHandle current_connection() const;

  // Puts `pc` in place and sets the generation to its generation, both at
  // once; gives the connection it replaced. A connection that already failed
  // before it was put in place reports itself dead at once.
  boost::asio::awaitable<PeerConnectionHandle> install_connection(PeerConnectionHandle pc);

  // Channel registry: a channel the agent opened again under the same label
  // replaces the older one; entries are never removed.
  bool is_data_channel_registered(std::string_view label) const;
  std::shared_ptr<DataChannel> data_channel(std::string_view label) const;
  void register_data_channel(std::shared_ptr<DataChannel> channel);

  // The two tracks' RTP state, each behind its own lock; `f` runs under it.
  template <class F>
  decltype(auto) with_video_rtp_state(F&& f) {
    std::lock_guard lk(video_mu_);
    return std::forward<F>(f)(video_);
  }
  template <class F>
  decltype(auto) with_audio_rtp_state(F&& f) {
    std::lock_guard lk(audio_mu_);
    return std::forward<F>(f)(audio_);
  }

  // Writes on the tracks of the connection in place.
  std::size_t write_video_rtp(std::span<const std::vector<std::uint8_t>> packets) const;
  bool write_audio_rtp(std::span<const std::uint8_t> packet) const;

 private:
  WebRtcPeer(boost::asio::any_io_executor runtime, WebRtcIceConfig ice, WebRtcCallbacks callbacks,
             WebRtcTimeouts timeouts);

  Strand strand_;
  const WebRtcIceConfig ice_;
  const WebRtcCallbacks callbacks_;
  const WebRtcTimeouts timeouts_;
  std::shared_ptr<WebRtcStats> stats_;

  mutable std::shared_mutex current_mu_;
  PeerConnectionHandle current_;
  std::atomic<std::uint64_t> generation_{kInitialGeneration};

  mutable std::mutex channels_mu_;
  std::map<std::string, std::shared_ptr<DataChannel>, std::less<>> channels_;

  std::mutex video_mu_;
  VideoRtpState video_;
  std::mutex audio_mu_;
  AudioRtpState audio_;
};

// The peer's counters, every one loaded once.
inline StatsSnapshot take_stats_snapshot(const WebRtcPeer& peer) { return take_stats_snapshot(*peer.stats()); }

// Builds one configured connection: ICE servers and policy, local addresses,
// the two tracks, the handlers. Runs on the peer's strand.
boost::asio::awaitable<std::expected<PeerConnectionHandle, std::string>> create_peer_connection(
    std::shared_ptr<WebRtcPeer> peer, std::uint64_t generation);

PeerConnectionHandle current_peer_connection(const WebRtcPeer& peer);
bool is_data_channel_registered(const WebRtcPeer& peer, std::string_view label);

// Closes a replaced connection in the background; the outcome is ignored.
void close_peer_connection_task(PeerConnectionHandle pc);

// Whether the text reads as an SDP description (the check an offer passes
// before the stack sees it); the parser's complaint otherwise.
std::expected<void, std::string> check_sdp_text(std::string_view text);

// Waits until every pipeline stopped by a close has reached the stopped state
// (for orderly shut-downs in tests); false when `limit` passed first.
bool wait_for_closed_pipelines(std::chrono::milliseconds limit);

// The IPv4 addresses the ICE agent gathers on: every interface address that
// is neither link-local (169.254.0.0/16) nor loopback; loopback addresses
// only when there is nothing else, so a host with only loopback still offers
// a candidate.
std::vector<std::string> local_ice_addresses();

}  // namespace drovane::webrtc

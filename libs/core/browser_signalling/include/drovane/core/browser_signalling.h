#pragma once
// The signalling of the WebRTC road, seen from the target app: join the key,
// wait for the browser's offer, have the peer wrapper answer it, send the
// answer (candidates inside: the target sends no ICE messages), then stay on
// the gate connection for the whole session with heartbeats, the browser's
// recovery offers and its "diag:" lines.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"
#include "drovane/core/gate_reading.h"
#include "drovane/core/signalling_text.h"
#include "drovane/webrtc/peer.h"

namespace drovane::core {

inline constexpr std::chrono::seconds kOfferWaitLimit{300};
inline constexpr std::chrono::seconds kSessionHeartbeatInterval{30};
// The Signaling error's text when no offer came within kOfferWaitLimit (the
// session worker tells the customer that the agent never started).
inline constexpr std::string_view kOfferWaitTimeoutText = "webrtc offer wait timeout";

inline constexpr std::string_view kOfferCopyFile = "drovane_offer.sdp";
inline constexpr std::string_view kAnswerCopyFile = "drovane_answer.sdp";
inline constexpr std::string_view kReofferCopyFile = "drovane_reoffer.sdp";
inline constexpr std::string_view kReanswerCopyFile = "drovane_reanswer.sdp";

// The gate side of the signalling as the session reads and writes it. The
// real one is a GateConnection with the steady clock; tests put in a
// scripted one on a clock of their own.
class SignallingLink : public GateReader {
 public:
  virtual boost::asio::awaitable<std::expected<void, CoreError>> send(ClientMsg msg) = 0;
};

struct BrowserSignallingParams {
  std::string signal_url;  // "wss://{gate}:{port}"
  std::string key;
  webrtc::WebRtcIceConfig ice;
  webrtc::WebRtcCallbacks callbacks;  // stored in the wrapper
  // The worker's runtime; the wrapper takes a strand of its own on it.
  boost::asio::any_io_executor runtime;
  // The first answer went out: the wrapper, its connection in place.
  std::function<void(std::shared_ptr<webrtc::WebRtcPeer>)> on_started;
  // After the start, the gate connection ended or the gate sent an error.
  std::function<void()> on_signalling_closed;
  webrtc::WebRtcTimeouts timeouts{};
};

// Connects to the gate and runs the signalling. A CoreError when the start
// fails; after the start it returns only once it has called
// on_signalling_closed. Run it on a strand of its own.
boost::asio::awaitable<std::expected<void, CoreError>> run_browser_signalling(BrowserSignallingParams params);

// The same on a link that is already open.
boost::asio::awaitable<std::expected<void, CoreError>> run_browser_signalling_on(SignallingLink& link,
                                                                                 BrowserSignallingParams params);

}  // namespace drovane::core

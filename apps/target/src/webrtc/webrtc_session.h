#pragma once
// The session engine's road for an agent who works in a browser: the browser
// signalling as a task, the WebRTC sinks, the session threads, the wait for
// the agent's "control" and "chat" channels, and then the capture-and-encode
// loop on the calling thread for the rest of the process.
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "drovane/webrtc/ice_config.h"
#include "session/session.h"
#include "session_parts/gui_event.h"
#include "session_parts/session_params.h"
#include "session_parts/start_error.h"

namespace drovane::target {

struct WebRtcSessionInputs {
  std::string signal_url;  // "wss://{gate}:{port}"
  webrtc::WebRtcIceConfig ice;
  SessionParams params;  // the key, inject, chat, agent identity, desktop, exits
  GuiEventSender events;
};

// Runs on the session worker's thread with the worker's runtime, which must
// have threads of its own. Returns why when no peer connection came about;
// after the start the process ends through the exit routines, and the call
// returns (with nothing) only once `ending.stop` tore the session down (tests).
std::optional<StartError> run_webrtc_session(WebRtcSessionInputs in, const boost::asio::any_io_executor& runtime,
                                             SessionEnding ending = {});

}  // namespace drovane::target

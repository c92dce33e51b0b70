#pragma once
// The native road's first half, before its session: the path to the agent
// from the gate host (the gate's join and peer wait, hole punching or the
// relay, the Noise handshake), and what a failed set-up means. Kept apart
// from the session, as it talks to the gate.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/native_path.h"
#include "session_parts/gui_event.h"

namespace drovane::target {

// Formats the gate's websocket URL, its STUN address and its relay address
// (port 9445) from `gate_host` and the ports, and establishes the path as the
// target's side of the exchange.
boost::asio::awaitable<std::expected<core::EstablishedPath, core::CoreError>> run_native_path(
    std::string gate_host, std::string key, uint16_t signal_port, uint16_t stun_port, bool self_remote);

// What a failed set-up means for the session worker: the key of a browser
// agent switches to the browser road (true, after the log line and the
// Status); any other error is logged and reported to the window as Failed
// (false).
bool switch_to_browser_road(const core::CoreError& error, const GuiEventSender& events);

}  // namespace drovane::target

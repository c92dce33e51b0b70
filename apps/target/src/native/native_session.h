#pragma once
// The native road once the path is up: open the secure stream, make the
// session over its sinks.
#include <cstdint>

#include "drovane/core/native_path.h"
#include "session/gui_event.h"
#include "road/session.h"
#include "session/session_params.h"

namespace drovane::target {

// Start bitrates of the native road (bit/s) and the relayed frame-rate cap
// the capture loop applies (logged here).
inline constexpr uint32_t kDirectStartBitrate = 3'000'000;
inline constexpr uint32_t kRelayedStartBitrate = 1'800'000;
inline constexpr uint32_t kRelayedFrameRateCap = 30;

uint32_t start_bitrate(bool relayed);

// Everything after the path is up on the native road: the driver, the sinks,
// and the session with its threads and capture loop. Returns only when the
// driver could not be started (after sending Failed), or once `ending.stop`
// tore the session down (tests).
void run_native_session(core::EstablishedPath path, SessionParams params, const GuiEventSender& events,
                        SessionEnding ending = {});

}  // namespace drovane::target

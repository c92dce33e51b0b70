#pragma once
// The start of the native road once the path is up: the secure stream, the
// sealed sinks, the session threads and, on the calling thread, the capture
// loop.
#include <cstdint>

#include "drovane/core/native_path.h"
#include "worker/gui_event.h"

namespace drovane::target {

// Start bitrates of the native road (bit/s) and the relayed frame-rate cap
// the capture loop applies (logged here).
inline constexpr uint32_t kDirectStartBitrate = 3'000'000;
inline constexpr uint32_t kRelayedStartBitrate = 1'800'000;
inline constexpr uint32_t kRelayedFrameRateCap = 30;

uint32_t start_bitrate(bool relayed);

// Everything after the path is up on the native road: the driver, the sinks,
// the session threads and the capture loop. Returns only when the driver
// could not be started (after sending Failed).
void run_native_session(core::EstablishedPath path, SessionParams params, const GuiEventSender& events);

}  // namespace drovane::target

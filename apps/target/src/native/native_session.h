#pragma once
// The native road of a session once its path is up (native_path_setup.h sets
// it up): the road opens the secure stream on the path, makes the session's
// sinks over it, and receives the agent's messages on a thread of its own,
// which also ends the session after 20 s of silence. The session takes its
// steps on it (session/session.h).
#include "drovane/core/native_path.h"
#include "session/session.h"
#include "session_parts/gui_event.h"
#include "session_parts/session_params.h"
#include "session_parts/video_rates.h"

namespace drovane::target {

// Everything after the path is up on the native road: the driver, the sinks,
// and the session with its threads and capture loop, which runs on the
// calling thread. Returns only when the driver could not be started (after
// sending Failed), or once `ending.stop` tore the session down (tests).
void run_native_session(core::EstablishedPath path, SessionParams params, const GuiEventSender& events,
                        SessionEnding ending = {});

}  // namespace drovane::target

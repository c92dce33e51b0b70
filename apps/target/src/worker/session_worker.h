#pragma once
#include "worker/gui_event.h"

namespace drovane::target {

// Body of the session worker thread: turns the key into a running session and
// reports through `events`. Returns only after it has sent one Failed event.
void session_worker_thread_entry(SessionParams params, GuiEventSender events);

}  // namespace drovane::target

#pragma once
#include "shell/startup.h"
#include "window/window_state.h"

namespace drovane::target {

// Runs the window's event loop on the main thread for the rest of the process.
// `worker` runs on the session worker thread at each connect request; empty
// means the app's own session worker. Returns only if the loop ever ends.
void run_window(StartupPlan plan, WorkerEntry worker = {});

}  // namespace drovane::target

#pragma once
#include <functional>

#include "lifecycle/startup.h"
#include "window/window_state.h"

namespace drovane::target {

// What the window starts that talks to the gate, handed in by main so that
// the window's code does not link the gate client: `worker` runs on the
// session worker thread at each connect request (the app's own is
// session_worker_thread_entry); `prepare_tls`, when set, runs once the
// window is made (the app's own is start_tls_preparation).
struct WindowGateWork {
  WorkerEntry worker;
  std::function<void()> prepare_tls;
};

// Runs the window's event loop on the main thread for the rest of the process.
// Returns only if the loop ever ends.
void run_window(StartupPlan plan, WindowGateWork work);

}  // namespace drovane::target

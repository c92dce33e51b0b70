#pragma once
// The session worker: turns a key into a running session. It finds the gate
// that serves the key and takes the road to the agent: the native road
// (native/native_path_setup.h, then native/native_session.h) or the browser
// road (webrtc/webrtc_session.h), whose session then runs on the worker's
// thread. It reports to the window only through GuiEvent messages.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_requests.h"
#include "drovane/core/native_path.h"
#include "session_parts/gui_event.h"
#include "session_parts/session_params.h"
#include "session_parts/start_error.h"

namespace drovane::target {

// The public STUN server that completes the browser road's ICE list.
inline constexpr std::string_view kPublicStunUrl = "stun:stun.drovane.example:19302";

// Body of the session worker thread: turns the key into a running session and
// reports through `events`. Returns only after it has sent one Failed event.
void session_worker_thread_entry(SessionParams params, GuiEventSender events);

// The gates the key lookup asks, in order: both of ours when `server` is the
// primary gate host (in any ASCII letter case), else `server` alone.
std::vector<std::string> build_gate_list(const std::string& server);

// The gate host the session uses after the lookup, and the log line the
// choice calls for (none when nothing is worth saying).
struct GateChoice {
  std::string host;
  std::optional<std::string> log_line;
};
GateChoice choose_gate_host(const std::string& server,
                            const std::expected<core::KeyLookupResult, core::CoreError>& lookup);

// ICE servers of the browser road. `stun_env` is DROVANE_STUN_URL (nothing
// when unset): a value that is not blank is the only entry, unchanged.
std::vector<std::string> webrtc_ice_servers(const std::string& gate_host, uint16_t stun_port,
                                            const std::optional<std::string>& stun_env);

// What the worker does between its steps; the defaults are the real ones.
// Tests replace the session part to watch the steps before it.
struct SessionWorkerHooks {
  // Runs the native session on an established path. Returns only when the
  // session could not be started (after sending Failed).
  std::function<void(core::EstablishedPath path, SessionParams params, const GuiEventSender& events)>
      run_native_session;
  // Number of threads of the worker's asynchronous runtime.
  unsigned runtime_threads = 2;
};
SessionWorkerHooks default_session_worker_hooks();

// The worker's steps. Returns only after a failure.
void run_session_worker(SessionParams params, GuiEventSender events);
void run_session_worker(SessionParams params, GuiEventSender events, const SessionWorkerHooks& hooks);

}  // namespace drovane::target

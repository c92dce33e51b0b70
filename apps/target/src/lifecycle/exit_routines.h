#pragma once
// The ways a session ends. A session is never torn down piece by piece: the
// process exits (code 0) and the operating system reclaims its sockets and
// threads. The first exit routine to start wins. A later one never waits for
// it: the window's routines return at once (the window keeps running until the
// winner ends the process), a session thread's routine parks its thread.
#include <chrono>
#include <memory>
#include <string>

#include "session_parts/session_exits.h"
#include "session_parts/sinks_fwd.h"

namespace drovane::target {

// Time the session's sender threads get to put a last SessionEnd on the wire.
inline constexpr std::chrono::milliseconds kSessionEndGrace{150};

// Keeps the running session's data sink so the window can send a last
// SessionEnd when it closes. A later registration replaces the earlier one.
void register_exit_sink(std::shared_ptr<DataSink> sink);

// Sends SessionEnd through the registered sink and waits 150 ms; returns at
// once when no sink was ever registered.
void send_session_end_on_exit();

// For a self-remote session, reports the end to the gate on a fresh
// connection (device_session_ended) through the installed report. Failures
// are ignored.
void notify_self_remote_end();

// How the end of a self-remote session reaches the gate at `url` for `key`.
// The app installs the gate client's report (report_self_remote_ends_to_gate
// in lifecycle/self_remote_report.h) at start-up; until a report is installed the end
// is only logged. Kept apart so that what uses the exit routines without a
// gate does not link the gate client.
using SelfRemoteEndReport = void (*)(const std::string& url, const std::string& key);
void set_self_remote_end_report(SelfRemoteEndReport report);

// The window closes during or before a session: SessionEnd (if any), exit 0.
// Returns only when another exit routine is already ending the process.
void exit_after_session_end_notice();
// The session engine saw the end (SessionEnd, silence, dead WebRTC): report a
// self-remote end to the gate, exit 0. Must not run on an async runtime's task.
[[noreturn]] void end_session_and_exit();
// 3 s after a self-remote session failed to start: report, exit 0. Returns
// only when another exit routine is already ending the process.
void exit_after_self_remote_failure();

// Body of the thread the session engine starts when it learns of the end
// inside a handler or an asynchronous task.
[[noreturn]] void session_end_thread_entry();
// Starts that thread, detached; the caller does not wait for it.
void start_session_end_thread();

// The exit routines as a session takes them: its data sink kept in the
// ExitSink, the session-end thread, end_session_and_exit on the thread that
// saw the end. main hands them to every session.
SessionExits app_session_exits();

}  // namespace drovane::target

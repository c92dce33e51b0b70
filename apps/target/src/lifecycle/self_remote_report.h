#pragma once
#include <string>

namespace drovane::target {

// Tells the gate at `url` ("wss://host:port") that the self-remote session of
// `key` is over: one fresh gate connection carrying device_session_ended, run
// to completion on a runtime of its own. The result is ignored.
void report_device_session_ended(const std::string& url, const std::string& key);

// Installs report_device_session_ended as the exit routines' report of a
// self-remote end (set_self_remote_end_report). The app calls it before its
// window starts; so do the tests that watch the report reach a gate.
void report_self_remote_ends_to_gate();

}  // namespace drovane::target

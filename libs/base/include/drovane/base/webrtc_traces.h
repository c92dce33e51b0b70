#pragma once
#include <string_view>

// The debug traces of the WebRTC road in the temporary folder: the state log
// and whole-file copies such as SDP texts. Both are written only when the
// debug switch is on. They live here, below the connection core and the
// WebRTC wrapper, because both write them.
namespace drovane::base {

inline constexpr std::string_view kWebRtcStateLogFile = "drovane_webrtc_state.log";

// True when DROVANE_DEBUG_LOG was present (any value) at the first question.
bool debug_log_enabled();

// "{time} {text}\n" to drovane_webrtc_state.log, only with the debug switch on.
void append_webrtc_state_log(std::string_view text);

// Whole-file copy (e.g. an SDP), only with the debug switch on.
void dump_debug_file(std::string_view file_name, std::string_view text);

}  // namespace drovane::base

#pragma once
#include <string_view>

#include "drovane/base/time.h"
#include "drovane/base/tmpdir.h"

// Plain-text traces the connection core leaves in the temporary folder so a
// failed connection can be examined afterwards.
namespace drovane::core {

using base::format_log_line;
using base::temp_file_path;

inline constexpr std::string_view kPunchLogFile = "drovane_punch.txt";
inline constexpr std::string_view kPathReportFile = "drovane_path.txt";
inline constexpr std::string_view kWebRtcStateLogFile = "drovane_webrtc_state.log";

// True when DROVANE_DEBUG_LOG was present (any value) at the first question.
bool debug_log_enabled();

// "{time} {text}\n" to drovane_webrtc_state.log, only with the debug switch on.
void append_webrtc_state_log(std::string_view text);

// "{text}\n" to drovane_punch.txt, always.
void append_punch_log(std::string_view text);

// Whole-file copy (e.g. an SDP), only with the debug switch on.
void dump_debug_file(std::string_view file_name, std::string_view text);

// drovane_path.txt: a try truncates it, the relay line is appended.
void write_path_report(std::string_view text);
void append_path_report(std::string_view text);

}  // namespace drovane::core

#pragma once
#include <string_view>

#include "drovane/base/time.h"
#include "drovane/base/tmpdir.h"
#include "drovane/base/webrtc_traces.h"

// Plain-text traces the connection core leaves in the temporary folder so a
// failed connection can be examined afterwards.
namespace drovane::core {

using base::append_webrtc_state_log;
using base::debug_log_enabled;
using base::dump_debug_file;
using base::format_log_line;
using base::kWebRtcStateLogFile;
using base::temp_file_path;

inline constexpr std::string_view kPunchLogFile = "drovane_punch.txt";
inline constexpr std::string_view kPathReportFile = "drovane_path.txt";

// "{text}\n" to drovane_punch.txt, always.
void append_punch_log(std::string_view text);

// drovane_path.txt: a try truncates it, the relay line is appended.
void write_path_report(std::string_view text);
void append_path_report(std::string_view text);

}  // namespace drovane::core

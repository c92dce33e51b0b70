/*
 * Writes diagnostic text into files in the temporary folder through write_private_file. The WebRTC
 * state log and named dumps are written only when DROVANE_DEBUG_LOG is set, while the punch log
 * and the path report are written every time.
 */
#include "drovane/core/debug_files.h"

#include <cstdlib>
#include <string>

namespace drovane::core {

using base::OpenMode;
using base::write_private_file;

bool debug_log_enabled() {
  // The variable is read once, at the first call, so setting or removing it later does not change
  // the answer.
  static const bool on = std::getenv("DROVANE_DEBUG_LOG") != nullptr;
  return on;
}

void append_webrtc_state_log(std::string_view text) {
  if (!debug_log_enabled()) return;
  std::string line = format_log_line();
  line += ' ';
  line += text;
  line += '\n';
  write_private_file(temp_file_path(kWebRtcStateLogFile), OpenMode::Append, line);
}

void append_punch_log(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_private_file(temp_file_path(kPunchLogFile), OpenMode::Append, line);
}

void dump_debug_file(std::string_view file_name, std::string_view text) {
  if (!debug_log_enabled()) return;
  // Names come from our own callers; still refuse anything that is not a bare name.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." ||
      file_name == "..")
    return;
  // Truncate mode, so a second dump under the same name replaces the first.
  write_private_file(temp_file_path(file_name), OpenMode::Truncate, text);
}

void write_path_report(std::string_view text) {
  write_private_file(temp_file_path(kPathReportFile), OpenMode::Truncate, text);
}

void append_path_report(std::string_view text) {
  // Adds to the file as it stands, after the text of the last write_path_report.
  write_private_file(temp_file_path(kPathReportFile), OpenMode::Append, text);
}

}  // namespace drovane::core

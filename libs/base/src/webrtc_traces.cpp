/*
 * Writes debug output to owner-only files in the temporary directory, and only when
 * DROVANE_DEBUG_LOG is present in the environment. It either appends a time-stamped line to a
 * state log or replaces a whole file under a given bare name.
 */
#include "drovane/base/webrtc_traces.h"

#include <cstdlib>
#include <string>

#include "drovane/base/time.h"
#include "drovane/base/tmpdir.h"

namespace drovane::base {

bool debug_log_enabled() {
  // Read once, on the first call; a later change to the environment is not seen.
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

void dump_debug_file(std::string_view file_name, std::string_view text) {
  if (!debug_log_enabled()) return;
  // Names come from our own callers; still refuse anything that is not a bare name.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
    return;
  write_private_file(temp_file_path(file_name), OpenMode::Truncate, text);
}

}  // namespace drovane::base

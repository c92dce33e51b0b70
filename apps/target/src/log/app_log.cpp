/*
 * Writes the debug log and panic reports to files in the temporary folder. Logging is switched on
 * once, by DROVANE_DEBUG_LOG or by the marker file. The panic hook writes to that log, then
 * rewrites the panic file and echoes to standard error.
 */
#include "log/app_log.h"

#include <unistd.h>

#include <cstdlib>

#include "drovane/base/time.h"
#include "drovane/base/tmpdir.h"

namespace drovane::target {

using base::OpenMode;

std::filesystem::path debug_marker_path() { return base::temp_file_path(kDebugMarkerFile); }

namespace {
bool init_app_debug_flag() {
  if (std::getenv("DROVANE_DEBUG_LOG") != nullptr) return true;
  std::error_code ec;
  return std::filesystem::exists(debug_marker_path(), ec);
}
}  // namespace

bool app_debug_enabled() {
  // Checked once per process, so a marker made or removed later counts only after a restart.
  static const bool on = init_app_debug_flag();
  return on;
}

void app_debug_log(std::string_view tag, std::string_view message) {
  if (!app_debug_enabled()) return;
  try {
    std::string line = base::format_log_line();
    line.reserve(line.size() + tag.size() + message.size() + 5);
    line += " [";
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    base::write_private_file(base::temp_file_path(kDebugLogFile), OpenMode::Append, line);
  } catch (...) {
  }
}

void write_panic_report(const std::string& report) {
  app_debug_log("panic", report);
  try {
    base::write_private_file(base::temp_file_path(kPanicFile), OpenMode::Truncate, report);
  } catch (...) {
  }
  // Standard error gets the report even when both file writes failed.
  std::string err = report + "\n";
  (void)!::write(2, err.data(), err.size());
}

}  // namespace drovane::target

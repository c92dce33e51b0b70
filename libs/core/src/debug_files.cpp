/*
 * Writes diagnostic text to two files in the temporary directory through write_private_file: the
 * punch log grows by one line per call, while the path report is started afresh and then extended.
 */
#include "drovane/core/debug_files.h"

#include <string>

namespace drovane::core {

using base::OpenMode;
using base::write_private_file;

void append_punch_log(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_private_file(temp_file_path(kPunchLogFile), OpenMode::Append, line);
}

void write_path_report(std::string_view text) {
  write_private_file(temp_file_path(kPathReportFile), OpenMode::Truncate, text);
}

void append_path_report(std::string_view text) {
  write_private_file(temp_file_path(kPathReportFile), OpenMode::Append, text);
}

}  // namespace drovane::core

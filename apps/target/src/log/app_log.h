#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace drovane::target {

inline constexpr std::string_view kDebugLogFile = "drovane-debug.log";
inline constexpr std::string_view kDebugMarkerFile = "drovane-debug.on";
inline constexpr std::string_view kPanicFile = "drovane_target_panic.txt";

// The temporary folder joined with "drovane-debug.on".
std::filesystem::path debug_marker_path();

// Whether the app debug log is on; decided once, at the first call.
bool app_debug_enabled();

// Appends "{time} [{tag}] {message}\n" to drovane-debug.log when the log is on.
// Never fails, never throws.
void app_debug_log(std::string_view tag, std::string_view message);

// The process-wide panic hook: the report goes to the debug log (tag "panic"),
// to drovane_target_panic.txt (rewritten) and to standard error.
void write_panic_report(const std::string& report);

}  // namespace drovane::target

#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace drovane::base {

// Local time as "%m-%d %H:%M:%S.mmm" (e.g. "03-07 14:05:09.123"), the stamp of
// every debug log line.
std::string format_log_line(std::chrono::system_clock::time_point t);
inline std::string format_log_line() { return format_log_line(std::chrono::system_clock::now()); }

// Milliseconds on a monotonic clock, counted from the first call in the process.
uint64_t monotonic_ms();

}  // namespace drovane::base

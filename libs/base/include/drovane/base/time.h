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

// What is left from `now` until `deadline`, in whole milliseconds rounded up
// (a wait never ends just short of its deadline); zero once it has passed.
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline,
                                           std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return time_left(deadline, std::chrono::steady_clock::now());
}

}  // namespace drovane::base

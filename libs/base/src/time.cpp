/*
 * Formats a wall-clock time as a local month-day log stamp with milliseconds, and counts
 * milliseconds on the steady clock.
 */
#include "drovane/base/time.h"

#include <cstdio>
#include <ctime>

namespace drovane::base {

std::string format_log_line(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  if (ms < 0) {  // before the epoch: borrow a second so the fraction stays positive
    ms += 1000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  // tm_mon counts from zero; e.g. 14:05:09 on 7 March with 7 ms left over gives "03-07
  // 14:05:09.007".
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<int>(ms));
  return buf;
}

uint64_t monotonic_ms() {
  // The start point is fixed by the first call, so that call returns 0 and later values count from
  // it.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace drovane::base

#pragma once
// What the session benchmarks share: CLOCK_MONOTONIC, the clock their own
// moments, the app's stamps and the agents' are read on; percentiles; and
// the machine's load, which every result line carries.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

namespace drovane::bench {

inline int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The value at or below which a share p (0..1] of the values lie; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The machine's one-minute load average (other builds and runs share it).
inline double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = -1;
  f >> one;
  return one;
}

}  // namespace drovane::bench

/*
 * Polls a condition until it holds or a deadline passes, sleeping `step` between tries.
 */
#include "drovane/testing/wait.h"

#include <thread>

namespace drovane::testing {

// `cond` runs at least once even with a zero timeout, and it runs once more after the last sleep.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace drovane::testing

#pragma once
#include <atomic>

// The service host's three process-wide flags. They are the only state the
// daemon's runtime, the "updater" thread and the wait threads of launched
// apps share: one byte each, read with acquire and written with release
// ordering, all false at start.
namespace drovane::base {

class ProcessFlag {
 public:
  bool is_set() const noexcept { return value_.load(std::memory_order_acquire); }
  void set() noexcept { value_.store(true, std::memory_order_release); }
  void clear() noexcept { value_.store(false, std::memory_order_release); }
  // Clears a set flag in one step (compare-and-swap): of several threads that
  // find it set at once, exactly one gets true.
  bool take() noexcept {
    bool was_set = true;
    return value_.compare_exchange_strong(was_set, false, std::memory_order_acq_rel, std::memory_order_acquire);
  }

 private:
  std::atomic<bool> value_{false};
};
static_assert(sizeof(ProcessFlag) == 1);

// The daemon is to unregister its device and end (signal, updater, relaunch).
extern ProcessFlag stop_requested;
// A swap before a session changed the service host: restart once the target
// app has quit.
extern ProcessFlag update_pending;
// The service host's own executable was replaced: end with exit code 75 so the
// launch agent starts the new one.
extern ProcessFlag restart_requested;

// What the daemon's main ends with once its registration loop has returned.
inline constexpr int kRestartExitCode = 75;
inline int daemon_exit_code() { return restart_requested.is_set() ? kRestartExitCode : 0; }

}  // namespace drovane::base

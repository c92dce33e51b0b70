/*
 * Starts threads that first set their own name and then run their body under a catch-all. The
 * catch-all hands any exception to report_exception_panic, so no exception escapes the thread
 * function.
 */
#include "drovane/base/thread.h"

#include "drovane/base/panic.h"

namespace drovane::base {

void run_catching_panics(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    report_exception_panic(std::current_exception());
  }
}

std::optional<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      run_catching_panics(body);
    });
  } catch (...) {
    return std::nullopt;
  }
}

bool spawn_detached(std::string name, std::function<void()> body) {
  auto t = spawn_named(std::move(name), std::move(body));
  if (!t) return false;
  t->detach();
  return true;
}

}  // namespace drovane::base

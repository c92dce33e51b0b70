/*
 * An atomic holds the installed function so any thread may log; while it is null, debug_log drops
 * the line.
 */
#include "drovane/base/log.h"

#include <atomic>

namespace drovane::base {
namespace {
std::atomic<LogFunction> g_log{nullptr};
}

void set_log_function(LogFunction fn) { g_log.store(fn, std::memory_order_release); }

void debug_log(std::string_view tag, std::string_view message) {
  if (auto fn = g_log.load(std::memory_order_acquire)) fn(tag, message);
}

}  // namespace drovane::base

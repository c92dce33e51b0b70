#include "x11/our_display.h"

#include <atomic>
#include <mutex>
#include <set>

namespace drovane::platform {
namespace {

// Never destroyed: connections held by static objects of other files close
// during exit, after this file's statics would be gone.
struct Registry {
  std::mutex mu;
  std::set<Display*> ours;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
XErrorHandler g_prev_handler = nullptr;
std::atomic<unsigned long> g_error_count{0};

int chained_error_handler(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lk(registry().mu);
    if (registry().ours.count(d)) {
      g_error_count.fetch_add(1);
      return 0;
    }
  }
  return g_prev_handler ? g_prev_handler(d, e) : 0;
}

}  // namespace

Display* open_our_display() {
  static std::once_flag once;
  // libX11 1.8 initialises its thread support by itself; each of our
  // connections is used by one thread only anyway.
  std::call_once(once, [] { g_prev_handler = XSetErrorHandler(chained_error_handler); });
  Display* d = XOpenDisplay(nullptr);
  if (d) {
    std::lock_guard lk(registry().mu);
    registry().ours.insert(d);
  }
  return d;
}

void close_our_display(Display* d) {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard lk(registry().mu);
  registry().ours.erase(d);
}

unsigned long our_display_error_count() { return g_error_count.load(); }

}  // namespace drovane::platform

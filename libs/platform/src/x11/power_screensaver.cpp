// Display power on X11 through MIT-SCREEN-SAVER: "asleep" is the screen
// saver being on, user activity resets it, and the idle-sleep assertion is a
// suspension of the screen saver, which the server keeps only while the
// suspending client stays connected (so the connection lives here).
#include <memory>
#include <mutex>
#include <set>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "drovane/platform/power.h"
#include "x11/system_parts.h"

namespace drovane::platform {

namespace {

class ScreenSaverPower final : public DisplayPower {
 public:
  // Closing the connection ends the suspensions it still holds.
  ~ScreenSaverPower() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  DisplayId main_display_id() override {
    std::lock_guard lk(mu_);
    Display* d = display();
    return d ? static_cast<DisplayId>(DefaultScreen(d)) + 1 : 0;
  }

  bool is_display_asleep(DisplayId) override {
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d || !saver_) return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return false;
    bool asleep = false;
    if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) asleep = info->state == ScreenSaverOn;
    XFree(info);
    return asleep;
  }

  std::optional<PowerAssertionId> declare_user_activity(std::string_view) override {
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d) return std::nullopt;
    XForceScreenSaver(d, ScreenSaverReset);
    XResetScreenSaver(d);
    XSync(d, False);
    // Activity is momentary here: nothing stays held, the id only pairs the
    // release with the declaration.
    return next_id_++;
  }

  std::optional<PowerAssertionId> create_display_sleep_assertion(std::string_view) override {
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d || !suspend_) return std::nullopt;
    // Suspensions nest in the server; one per assertion.
    XScreenSaverSuspend(d, True);
    XSync(d, False);
    suspensions_.insert(next_id_);
    return next_id_++;
  }

  void release_assertion(PowerAssertionId id) override {
    std::lock_guard lk(mu_);
    if (suspensions_.erase(id) == 0) return;
    if (Display* d = display()) {
      XScreenSaverSuspend(d, False);
      XSync(d, False);
    }
  }

 private:
  Display* display() {
    if (!tried_) {
      tried_ = true;
      dpy_ = XOpenDisplay(nullptr);
      if (dpy_) {
        int ev = 0, err = 0, major = 0, minor = 0;
        saver_ = XScreenSaverQueryExtension(dpy_, &ev, &err) && XScreenSaverQueryVersion(dpy_, &major, &minor);
        suspend_ = saver_ && (major > 1 || (major == 1 && minor >= 1));
      }
    }
    return dpy_;
  }

  std::mutex mu_;
  bool tried_ = false;
  Display* dpy_ = nullptr;  // kept open while the power lives: it carries the suspensions
  bool saver_ = false;
  bool suspend_ = false;
  PowerAssertionId next_id_ = 1;
  std::set<PowerAssertionId> suspensions_;
};

}  // namespace

std::shared_ptr<DisplayPower> make_screen_saver_power() { return std::make_shared<ScreenSaverPower>(); }

}  // namespace drovane::platform

#pragma once
// A second X client for tests: a window over the whole screen that has the
// keyboard focus and records the key and button events it receives.
#include <poll.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace drovane::testing {

struct XRecord {
  int type = 0;              // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned detail = 0;       // key code or button
  unsigned long keysym = 0;  // first keysym of the key code when the event was read
  unsigned state = 0;        // modifier and button mask before the event
  int x = 0, y = 0;          // root position
};

class XEventLog {
 public:
  XEventLog() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("no X display");
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen),
                         0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    for (;;) {
      XEvent ev;
      XWindowEvent(dpy_, win_, StructureNotifyMask, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~XEventLog() {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  XEventLog(const XEventLog&) = delete;
  XEventLog& operator=(const XEventLog&) = delete;

  Display* display() const { return dpy_; }

  // Reads events until `done` holds for the records so far or the time is up.
  bool wait_for(const std::function<bool(const std::vector<XRecord>&)>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (XPending(dpy_)) read_one();
      if (done(records_)) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
  }

  // Waits until `n` records of the given type exist.
  bool wait_count(int type, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for([&](const std::vector<XRecord>& r) { return count(r, type) >= n; }, timeout);
  }

  static std::size_t count(const std::vector<XRecord>& r, int type) {
    std::size_t n = 0;
    for (const auto& x : r) n += x.type == type;
    return n;
  }

  std::vector<XRecord> of_type(int type) const {
    std::vector<XRecord> out;
    for (const auto& x : records_)
      if (x.type == type) out.push_back(x);
    return out;
  }

  std::vector<XRecord> keys() const {
    std::vector<XRecord> out;
    for (const auto& x : records_)
      if (x.type == KeyPress || x.type == KeyRelease) out.push_back(x);
    return out;
  }

  const std::vector<XRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

 private:
  void read_one() {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    XRecord r;
    r.type = ev.type;
    switch (ev.type) {
      case KeyPress:
      case KeyRelease: {
        r.detail = ev.xkey.keycode;
        r.state = ev.xkey.state;
        // Ask the server for the key's mapping now: text typed through spare
        // key codes changes it from one character to the next.
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
        if (syms) {
          r.keysym = syms[0];
          XFree(syms);
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        r.detail = ev.xbutton.button;
        r.state = ev.xbutton.state;
        r.x = ev.xbutton.x_root;
        r.y = ev.xbutton.y_root;
        break;
      case MotionNotify:
        r.state = ev.xmotion.state;
        r.x = ev.xmotion.x_root;
        r.y = ev.xmotion.y_root;
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        return;
      default:
        return;
    }
    records_.push_back(r);
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<XRecord> records_;
};

}  // namespace drovane::testing

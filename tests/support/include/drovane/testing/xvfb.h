#pragma once
// Keeps a connection to the test's Xvfb server and drives what the capture
// reads: windows of one colour, pointer moves and RandR screen resizes (Xvfb
// can shrink at run time). wait.h has the waiting.
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "drovane/testing/wait.h"

namespace drovane::testing::xvfb {

struct XConn {
  Display* d = XOpenDisplay(nullptr);
  ~XConn() {
    if (d) XCloseDisplay(d);
  }
};

// A mapped, override-redirect window of one colour (0xRRGGBB).
inline Window solid_window(Display* d, int x, int y, unsigned w, unsigned h, unsigned long rgb) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  XClearWindow(d, win);
  XSync(d, False);
  return win;
}

inline void warp_pointer(Display* d, int x, int y) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// Shrinks the screen to w x h: disable the CRTC, resize, add a mode, re-enable.
inline bool resize_screen(Display* d, unsigned w, unsigned h) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (!res || res->ncrtc < 1 || res->noutput < 1) return false;
  RRCrtc crtc = res->crtcs[0];
  RROutput out = res->outputs[0];
  if (XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0) != 0) return false;
  XRRSetScreenSize(d, root, int(w), int(h), int(w * 254 / 960), int(h * 254 / 960));
  std::string name = std::to_string(w) + "x" + std::to_string(h);
  XRRModeInfo mi;
  std::memset(&mi, 0, sizeof mi);
  mi.width = w;
  mi.height = h;
  mi.dotClock = 60ul * w * h;
  mi.hTotal = w;
  mi.vTotal = h;
  mi.name = name.data();
  mi.nameLength = unsigned(name.size());
  RRMode mode = XRRCreateMode(d, root, &mi);
  XRRAddOutputMode(d, out, mode);
  XSync(d, False);
  XRRFreeScreenResources(res);
  res = XRRGetScreenResources(d, root);
  Status st = XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &out, 1);
  XRRFreeScreenResources(res);
  XSync(d, False);
  return st == 0;
}

}  // namespace drovane::testing::xvfb

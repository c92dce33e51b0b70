// wake_display and the display sleep assertion on a real X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "drovane/platform/desktop.h"
#include "power/display_power.h"

using namespace drovane::target;

// Needs an X server with the screen saver extension, where an active screen saver counts as an
// asleep display.
TEST(PowerOnX, WakeDisplayWakesASleepingScreen) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const auto desktop = drovane::platform::make_system_desktop();
  auto& power = *desktop->power;
  const auto main = power.main_display_id();
  EXPECT_TRUE(wake_display(power, 2));  // awake: at once

  XForceScreenSaver(dpy, ScreenSaverActive);
  // XSync makes the server apply the forced screen saver before the asleep query runs.
  XSync(dpy, False);
  ASSERT_TRUE(power.is_display_asleep(main));
  EXPECT_TRUE(wake_display(power, 3));
  // wake_display must have ended the screen saver within its 3 s limit.
  EXPECT_FALSE(power.is_display_asleep(main));

  auto a = take_display_sleep_assertion(power);
  EXPECT_TRUE(a.held);
  release_display_sleep_assertion(power, a.held, a.id);
  XCloseDisplay(dpy);
}

// wake_display and the display sleep assertion on a real X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "power/display_power.h"

using namespace drovane::target;

TEST(PowerOnX, WakeDisplayWakesASleepingScreen) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto& power = drovane::platform::system_display_power();
  const auto main = power.main_display_id();
  EXPECT_TRUE(wake_display(2));  // awake: at once

  XForceScreenSaver(dpy, ScreenSaverActive);
  XSync(dpy, False);
  ASSERT_TRUE(is_display_asleep(main));
  EXPECT_TRUE(wake_display(3));
  EXPECT_FALSE(is_display_asleep(main));

  auto a = take_display_sleep_assertion();
  EXPECT_TRUE(a.held);
  release_display_sleep_assertion(a.held, a.id);
  XCloseDisplay(dpy);
}

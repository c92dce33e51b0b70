// Display power and permissions on a real X server (MIT-SCREEN-SAVER, XTEST).
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "drovane/platform/desktop.h"
#include "drovane/platform/permissions.h"
#include "drovane/platform/power.h"

using namespace drovane::platform;
using namespace std::chrono_literals;

namespace {

// Members start in declaration order, so desktop exists before power binds to *desktop->power, and
// dpy is opened before SetUp checks it.
struct Saver : ::testing::Test {
  Display* dpy = XOpenDisplay(nullptr);
  std::shared_ptr<Desktop> desktop = make_system_desktop();
  DisplayPower& power = *desktop->power;

  void SetUp() override { ASSERT_NE(dpy, nullptr); }
  void TearDown() override {
    // A timeout of 0 turns idle sleep off again, and the forced reset wakes the display, so no
    // test leaves the next one asleep or on a one-second timer.
    XSetScreenSaver(dpy, 0, 0, DefaultBlanking, DefaultExposures);
    XForceScreenSaver(dpy, ScreenSaverReset);
    XCloseDisplay(dpy);
  }
  void force_sleep() {
    XForceScreenSaver(dpy, ScreenSaverActive);
    XSync(dpy, False);
  }
  // Polls every 50 ms and returns true as soon as the main display's state equals want; it returns
  // false only after the deadline has passed, so a false result means the state never matched
  // during the whole timeout.
  bool wait_asleep(bool want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (power.is_display_asleep(power.main_display_id()) == want) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
};

}  // namespace

TEST_F(Saver, ForcedSleepIsSeenAndUserActivityWakes) {
  EXPECT_FALSE(power.is_display_asleep(power.main_display_id()));
  force_sleep();
  ASSERT_TRUE(wait_asleep(true, 10s));
  auto id = power.declare_user_activity("test activity");
  ASSERT_TRUE(id);
  EXPECT_TRUE(wait_asleep(false, 10s));
  power.release_assertion(*id);
  EXPECT_FALSE(power.is_display_asleep(power.main_display_id()));
}

TEST_F(Saver, AssertionHoldsOffIdleSleepUntilReleased) {
  // Idle sleep after one second.
  XSetScreenSaver(dpy, 1, 0, DontPreferBlanking, AllowExposures);
  // Restarting the idle count makes the one-second timeout run from here rather than from earlier
  // activity.
  XResetScreenSaver(dpy);
  XSync(dpy, False);
  ASSERT_TRUE(wait_asleep(true, 20s)) << "idle timer does not run";
  XForceScreenSaver(dpy, ScreenSaverReset);
  XSync(dpy, False);
  ASSERT_TRUE(wait_asleep(false, 10s));

  auto a = power.create_display_sleep_assertion("test session");
  ASSERT_TRUE(a);
  auto b = power.create_display_sleep_assertion("second");
  ASSERT_TRUE(b);
  // Each creation gets its own id, so releasing one assertion cannot end the other.
  EXPECT_NE(*a, *b);
  // Well past the idle time the display is still awake.
  EXPECT_FALSE(wait_asleep(true, 3s));
  power.release_assertion(*a);
  power.release_assertion(*a);  // twice: the second does nothing
  EXPECT_FALSE(wait_asleep(true, 2500ms)) << "released one of two nested assertions";
  power.release_assertion(*b);
  EXPECT_TRUE(wait_asleep(true, 20s));
}

TEST(LinuxPermissions, DisplayAndXTestStandForThePermissions) {
  std::shared_ptr<Desktop> desktop = make_system_desktop();
  Permissions& p = *desktop->permissions;
  EXPECT_TRUE(p.preflight_screen_capture_access());
  EXPECT_TRUE(p.request_screen_capture_access());
  EXPECT_TRUE(p.is_process_trusted(false));
  EXPECT_TRUE(p.is_process_trusted(true));
  p.open_settings_url("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");

  // DISPLAY is saved (empty when unset) and pointed at :9999, where the checks below expect no
  // server; the same Permissions object must then answer false, so its answers cannot rest on what
  // DISPLAY held when it was made.
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(p.preflight_screen_capture_access());
  EXPECT_FALSE(p.request_screen_capture_access());
  EXPECT_FALSE(p.is_process_trusted(true));
  setenv("DISPLAY", saved.c_str(), 1);
}

TEST(LinuxPermissions, InterfacesIncludeLoopbackAndTheProbeSocketSendsNothing) {
  std::shared_ptr<Desktop> desktop = make_system_desktop();
  Permissions& p = *desktop->permissions;
  auto list = p.list_interfaces();
  ASSERT_TRUE(list);
  bool lo = false;
  for (const auto& ia : *list)
    if (ia.ipv4 && ia.address == 0x7F000001u) {
      lo = true;
      EXPECT_EQ(ia.netmask, 0xFF000000u);
    }
  EXPECT_TRUE(lo);
  auto sock = p.bind_probe_socket();
  // The one-byte send to loopback port 9 must report 0 bytes sent.
  ASSERT_TRUE(sock);
  // Linux has no Local Network permission to find out about.
  EXPECT_EQ((*sock)->send_to(0x7F000001u, 9, " "), 0);
}

// The permission checks on a real X server.
#include <gtest/gtest.h>

#include "drovane/platform/desktop.h"
#include "permissions/permission_probe.h"
#include "permissions/privacy_settings.h"

using namespace drovane::target;

// Needs an X server: the system desktop reports screen recording and accessibility as granted and
// gives a local network text.
TEST(PermissionsOnX, ProbeSeesScreenAndAccessibility) {
  const auto desktop = drovane::platform::make_system_desktop();
  EXPECT_TRUE(is_accessibility_trusted(*desktop->permissions));
  auto r = run_permission_probe(*desktop->permissions);
  EXPECT_TRUE(r.screen_recording);
  EXPECT_TRUE(r.accessibility);
  EXPECT_FALSE(r.local_network.empty());
}

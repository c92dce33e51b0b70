// The permission checks on a real X server.
#include <gtest/gtest.h>

#include "drovane/platform/permissions.h"
#include "permissions/permission_probe.h"
#include "permissions/permissions.h"

using namespace drovane::target;

TEST(PermissionsOnX, ProbeSeesScreenAndAccessibility) {
  EXPECT_TRUE(is_accessibility_trusted());
  auto r = run_permission_probe(drovane::platform::system_permissions());
  EXPECT_TRUE(r.screen_recording);
  EXPECT_TRUE(r.accessibility);
  EXPECT_FALSE(r.local_network.empty());
}

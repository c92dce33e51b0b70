#pragma once
// The system's pieces that only the system desktop makes.
#include <memory>

#include "drovane/platform/permissions.h"
#include "drovane/platform/power.h"

namespace drovane::platform {

// MIT-SCREEN-SAVER of $DISPLAY; its connection carries the sleep assertions.
std::shared_ptr<DisplayPower> make_screen_saver_power();
// The display and XTEST stand for the privacy permissions.
std::shared_ptr<Permissions> make_linux_permissions();

}  // namespace drovane::platform

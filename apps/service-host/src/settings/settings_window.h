#pragma once
#include "settings/settings_state.h"

namespace drovane::service {

// Opens the settings window on the calling (main) thread and runs its event
// loop until the window is closed. Gives the exit code: 0 after a close, 1
// when the window system could not be reached at all. Stops the process
// when no GPU device can be had.
int run_settings_app(SettingsState initial);

}  // namespace drovane::service

#pragma once

namespace drovane::service {

// No arguments: the settings window owns the main thread and the rest of the
// process's life. Gives the exit code.
int run_settings_window();

}  // namespace drovane::service

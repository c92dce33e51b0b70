#pragma once
#include "shell/startup.h"

namespace drovane::target {

// Runs the window's event loop on the main thread for the rest of the process.
// Returns only if the loop ever ends.
void run_window(StartupPlan plan);

}  // namespace drovane::target

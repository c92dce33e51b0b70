#include "window/window.h"

#include <cstdio>

#include "shell/app_log.h"

namespace drovane::target {

// Until the window lands, the app reports the screen it would open and ends.
void run_window(StartupPlan plan) {
  const char* name = plan.screen == FirstScreen::KeyEntry     ? "KeyEntry"
                     : plan.screen == FirstScreen::Connecting ? "Connecting"
                                                              : "Connected";
  std::printf("screen=%s height=%.0f connect=%d server=%s key=%s\n", name, plan.height,
              plan.connect_requested ? 1 : 0, plan.options.server.c_str(), plan.options.key.c_str());
}

}  // namespace drovane::target

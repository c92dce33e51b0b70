#include "drovane/base/exit.h"
#include "drovane/platform/desktop.h"
#include "shell/startup.h"
#include "window/window.h"

int main(int argc, char** argv) {
  auto plan = drovane::target::run_startup(argc, argv);
  // Opens nothing yet: each piece connects to the window system when first
  // used, so the window still comes first.
  plan.desktop = drovane::platform::make_system_desktop();
  drovane::target::run_window(std::move(plan));
  drovane::base::orderly_exit(0);
}

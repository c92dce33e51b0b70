#include "drovane/base/exit.h"
#include "shell/startup.h"
#include "window/window.h"

int main(int argc, char** argv) {
  auto plan = drovane::target::run_startup(argc, argv);
  drovane::target::run_window(std::move(plan));
  drovane::base::orderly_exit(0);
}

#include "drovane/base/exit.h"
#include "drovane/platform/desktop.h"
#include "lifecycle/exit_routines.h"
#include "lifecycle/self_remote_report.h"
#include "lifecycle/startup.h"
#include "window/window.h"
#include "worker/session_worker.h"

int main(int argc, char** argv) {
  using namespace drovane::target;
  auto plan = run_startup(argc, argv);
  report_self_remote_ends_to_gate();
  // Opens nothing yet: each piece connects to the window system when first
  // used, so the window still comes first.
  plan.desktop = drovane::platform::make_system_desktop();
  // Every session ends through the exit routines.
  auto worker = [exits = app_session_exits()](SessionParams params, GuiEventSender events) {
    params.exits = exits;
    session_worker_thread_entry(std::move(params), std::move(events));
  };
  run_window(std::move(plan), {worker, start_tls_preparation});
  drovane::base::orderly_exit(0);
}

#include "host/modes.h"

#include <algorithm>

#include "daemon/daemon.h"
#include "drovane/base/exit.h"
#include "drovane/base/log.h"
#include "drovane/base/panic.h"
#include "drovane/base/process.h"
#include "drovane/base/service_log.h"
#include "host/manual_update.h"
#include "host/settings_entry.h"

namespace drovane::service {

ModeChoice choose_mode(const std::vector<std::string>& args) {
  ModeChoice c;
  if (std::find(args.begin(), args.end(), "--start") != args.end()) {
    c.mode = ServiceMode::Daemon;
    return c;
  }
  const auto update = std::find(args.begin(), args.end(), "--update-now");
  if (update == args.end()) return c;
  c.mode = ServiceMode::UpdateNow;
  const auto next = update + 1;
  if (next != args.end() && !next->starts_with("--")) c.update_base_override = *next;
  return c;
}

void install_service_panic_hook() {
  // base builds "message\nbacktrace" with the backtrace always captured.
  base::install_panic_hook([](const std::string& report) { base::log_line("panic", report); });
}

int run_service_main(int argc, char** argv) {
  // Before anything can swap the bundle under us.
  base::remember_executable_path();
  install_service_panic_hook();
  base::ignore_sigpipe();
  // Libraries (gate client, platform, updater) log through base::debug_log.
  base::set_log_function(base::log_line);

  const std::vector<std::string> args(argv, argv + argc);
  const ModeChoice choice = choose_mode(args);
  switch (choice.mode) {
    case ServiceMode::Daemon: return run_daemon();
    case ServiceMode::UpdateNow: return run_manual_update(choice.update_base_override);
    case ServiceMode::Settings: return run_settings_window();
  }
  return 0;
}

}  // namespace drovane::service

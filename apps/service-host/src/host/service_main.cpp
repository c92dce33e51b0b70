#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "drovane/base/exit.h"
#include "drovane/base/log.h"
#include "drovane/base/process.h"
#include "drovane/base/service_log.h"
#include "host/manual_update.h"
#include "host/modes.h"
#include "host/settings_entry.h"

// The dispatch to the modes, apart from the choice of one (modes.cpp): only
// the program itself links every mode, and so the gate client.
namespace drovane::service {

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
    case ServiceMode::Daemon:
      return run_daemon();
    case ServiceMode::UpdateNow:
      return run_manual_update(choice.update_base_override);
    case ServiceMode::Settings:
      return run_settings_window();
  }
  return 0;
}

}  // namespace drovane::service

#include "host/settings_entry.h"

#include "drovane/base/panic.h"
#include "drovane/base/thread.h"
#include "settings/settings_window.h"
#include "state/stored_state.h"

namespace drovane::service {

int run_settings_window() {
  // The windowing layer wants its event loop on the process's first thread.
  if (!base::on_main_thread()) base::fatal_stop("event loop must be created on the main thread");
  // Unreadable credentials open the window as if there were none.
  std::optional<Creds> stored;
  if (auto loaded = load_creds(); loaded && *loaded) stored = **loaded;
  SettingsState st = initial_settings_state(stored, choose_device_id(), is_agent_installed(), SettingsServices::real());
  return run_settings_app(std::move(st));
}

}  // namespace drovane::service

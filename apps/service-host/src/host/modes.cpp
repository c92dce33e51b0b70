/*
 * Chooses the service host's mode from its arguments, and installs the panic hook that writes
 * every panic report to the service log under "panic".
 */
#include "host/modes.h"

#include <algorithm>

#include "drovane/base/log.h"
#include "drovane/base/panic.h"
#include "drovane/base/service_log.h"

namespace drovane::service {

ModeChoice choose_mode(const std::vector<std::string>& args) {
  ModeChoice c;
  // --start anywhere wins over --update-now, so {"--update-now", "--start"} chooses Daemon.
  if (std::find(args.begin(), args.end(), "--start") != args.end()) {
    c.mode = ServiceMode::Daemon;
    return c;
  }
  const auto update = std::find(args.begin(), args.end(), "--update-now");
  if (update == args.end()) return c;
  c.mode = ServiceMode::UpdateNow;
  const auto next = update + 1;
  // The word right after --update-now is taken as the override unless it starts with "--":
  // {"--update-now", "x"} gives "x".
  if (next != args.end() && !next->starts_with("--")) c.update_base_override = *next;
  return c;
}

void install_service_panic_hook() {
  // base builds "message\nbacktrace" with the backtrace always captured.
  base::install_panic_hook([](const std::string& report) { base::log_line("panic", report); });
}

}  // namespace drovane::service

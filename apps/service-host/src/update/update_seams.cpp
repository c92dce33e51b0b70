#include "update/update_seams.h"

#include <cstdio>

#include <fmt/format.h>

#include "agent/launch_agent.h"
#include "drovane/base/process.h"
#include "drovane/base/thread.h"
#include "drovane/updater/install.h"
#include "drovane/updater/manual.h"
#include "drovane/updater/watcher.h"

namespace drovane::service {

void update_watcher_thread_body() {
  updater::WatcherWorld world;
  world.executable = base::executable_path();
  updater::run_update_watcher(updater::process_update_flags(), std::move(world));
}

void start_update_watcher() {
  // Without the thread the daemon goes on without automatic updates.
  (void)base::spawn_detached("updater", update_watcher_thread_body);
}

int update_installed_apps_now(const std::filesystem::path&, const std::optional<std::string>& base_override) {
  // A swap that replaced the service host restarts a running daemon so that it
  // runs the new version; a daemon that is not running picks it up when it starts.
  const updater::RestartDaemon restart_daemon = []() -> std::optional<bool> {
    if (is_agent_installed() != ServiceStatus::Running) return std::nullopt;
    return run_launchctl({"kickstart", "-k", agent_service_target()}).has_value();
  };
  const auto result = updater::run_manual_update(base::executable_path(), base_override, restart_daemon);
  fmt::print("{}\n", result.line);
  std::fflush(stdout);
  return result.exit_code;
}

void update_before_launch(bool logged) {
  updater::run_pre_connect_update(updater::process_update_flags(), base::executable_path(), {},
                                  updater::kPreConnectLimits, logged);
}

void finish_swaps_before_exit() { (void)updater::finish_swaps_before_exit(kSwapFinishLimit); }

void relaunch_if_update_pending() { updater::relaunch_if_update_pending(updater::process_update_flags()); }

}  // namespace drovane::service

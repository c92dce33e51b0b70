#pragma once
// Where the self-updater (libs/updater: manifest, download, verification,
// swap) plugs into the service host: the four places the modes and the daemon
// call it.
#include <filesystem>
#include <optional>
#include <string>

namespace drovane::service {

// Daemon start: the detached "updater" thread running the update watcher with
// base::stop_requested.
void start_update_watcher();
// The "updater" thread's entry: only runs the watcher.
void update_watcher_thread_body();

// --update-now from a bundle in /Applications (`service_bundle`): the rest of
// the manual update. Prints its outcome and gives the exit code.
int update_installed_apps_now(const std::filesystem::path& service_bundle,
                              const std::optional<std::string>& base_override);

// Device session, before each launch of the target app: the quick update
// check (it holds the session up while it runs). The caller holds
// updater::lock_bundles() across it and the launch.
void update_before_launch();

// The daemon's last step before it exits: waits for a swap in progress (the
// watcher's, or another process's) to end, and keeps the bundle lock until
// the process is gone, so that no swap is cut off by the exit.
void hold_bundles_until_exit();

// End of each wait thread, after the session end was reported: restart the
// daemon when a swap before that session replaced it.
void relaunch_if_update_pending();

}  // namespace drovane::service

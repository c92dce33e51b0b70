#pragma once
// Where the self-updater (libs/updater: manifest, download, verification,
// swap) plugs into the service host: the four places the modes and the daemon
// call it.
#include <chrono>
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

// Before each launch of the target app (on the launch's own thread): the
// quick update check. The caller holds the bundle lock across it and the
// launch. `logged` false leaves its line out.
void update_before_launch(bool logged);

// The daemon's last step before it exits: no swap of this process starts any
// more, and one under way (the watcher's, or a check before a launch) is
// waited for, at most kSwapFinishLimit, so the exit does not cut it off.
// Another process's swap is not waited for: the exit cannot cut it off, and
// that process may itself be waiting for this daemon to end.
inline constexpr std::chrono::seconds kSwapFinishLimit{15};
void finish_swaps_before_exit();

// End of each wait thread, after the session end was reported: restart the
// daemon when a swap before that session replaced it.
void relaunch_if_update_pending();

}  // namespace drovane::service

#pragma once
// Keeping the installed bundles current while the daemon runs: the watcher on
// the "updater" thread, the quick check before each launch of the target app,
// and the restart once a session that ran on swapped files has ended.
//
// Log lines go through base::debug_log with the tag "update"; the service
// host routes them to its service log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "drovane/base/service_flags.h"
#include "drovane/updater/install.h"
#include "drovane/updater/update.h"

namespace drovane::updater {

inline constexpr const char* kNoUpdateEnv = "DROVANE_NO_UPDATE";
// Set with any value, even empty.
bool updates_switched_off();

// The flags the updater reads and sets; tests hand in flags of their own.
struct UpdateFlags {
  base::ProcessFlag& stop_requested;     // the daemon is to unregister and end
  base::ProcessFlag& update_pending;     // a restart is due once the target app has quit
  base::ProcessFlag& restart_requested;  // exit with code 75
};
// The service host's process-wide flags.
UpdateFlags process_update_flags();

// Up to `seconds` times: stop when the flag is set, else sleep one `second`.
// True when the flag is set at the end.
bool wait_secs_or_stop(const base::ProcessFlag& stop, std::uint64_t seconds,
                       std::chrono::milliseconds second = std::chrono::seconds(1));

// When an update is pending and the target app does not run, takes the
// pending mark (compare-and-swap: of several wait threads ending together,
// one restarts the daemon), logs, and asks for the restart with code 75.
void relaunch_if_update_pending(const UpdateFlags& flags,
                                const std::function<bool()>& target_running = is_target_app_running);

struct WatcherTimes {
  std::uint64_t first_check = 120;  // seconds before the first check
  std::uint64_t idle = 21'600;      // after nothing to do, or a finished or failed swap
  std::uint64_t retry = 1'800;      // after a failed check
  std::uint64_t busy_poll = 30;     // between looks at a running target app
  std::chrono::milliseconds second = std::chrono::seconds(1);
};

// What the watcher asks of the world; each part defaults to the real one.
struct WatcherWorld {
  std::filesystem::path executable;                             // the service host's executable as read at start-up
  std::function<std::optional<UpdateTargets>()> installed_app;  // default: is_pkg_installed_app(executable)
  std::function<bool()> target_running;                         // default: is_target_app_running
  // default: fetch_and_verify_update with update_base_url(none) and no limits
  std::function<std::expected<UpdateOutcome, std::string>(const UpdateTargets&)> check;
  // default: wait_secs_or_stop(stop_requested, seconds, times.second); true when stopped
  std::function<bool(std::uint64_t seconds)> wait;
  WatcherTimes times;
};

// The watcher's loop; returns on the stop request or after a swap that
// replaced the service host's executable (then restart_requested and
// stop_requested are set, in this order).
void run_update_watcher(const UpdateFlags& flags, WatcherWorld world);

// The quick check before a launch of the target app: when updates are on, the
// target app does not run and this copy is package-installed, checks with 5 s
// for the manifest and 25 s for the archive and swaps a staged update in;
// a swap that changed the service host's executable sets update_pending.
// Never fails: every problem is logged and the current version goes on. The
// caller holds lock_bundles() across this call and the launch. With `logged`
// false its line is left out (the launch's lines are, being too frequent).
inline constexpr UpdateLimits kPreConnectLimits{std::chrono::milliseconds(5'000), std::chrono::milliseconds(25'000)};
void run_pre_connect_update(const UpdateFlags& flags, const std::filesystem::path& executable,
                            const VerifySettings& settings = {}, const UpdateLimits& limits = kPreConnectLimits,
                            bool logged = true);

}  // namespace drovane::updater

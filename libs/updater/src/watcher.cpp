/*
 * Checks for, downloads and swaps in app updates, either in a background loop or once before a
 * connection starts. run_update_watcher fills any unset WatcherWorld hooks with the real install
 * lookup, target-app check, download-and-verify and stoppable wait, then loops through wait, check
 * and swap. A staged update is swapped in only under the bundle lock and only while the target app
 * is not running. The three shared flags work together: stop_requested ends every wait,
 * update_pending records a service-app swap made before connecting, and restart_requested with
 * stop_requested asks the process to come back up on the new version. run_pre_connect_update takes
 * no bundle lock itself, and the tests hold one around it.
 */
#include "drovane/updater/watcher.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/updater/staging.h"

namespace drovane::updater {
namespace {

// Every updater message goes to the debug log under the same "update" category.
void log_update(const std::string& message) { base::debug_log("update", message); }

}  // namespace

// Any value switches updates off, the empty string included; only an unset variable leaves them
// on.
bool updates_switched_off() { return std::getenv(kNoUpdateEnv) != nullptr; }

UpdateFlags process_update_flags() { return {base::stop_requested, base::update_pending, base::restart_requested}; }

// Sleeps in steps of one `second` so that a stop is noticed within one step. For example,
// seconds=600 with 1 s steps looks at the flag up to 600 times. The result is read once more after
// the loop, so a stop set during the last sleep is still reported; seconds=0 only reports the
// flag.
bool wait_secs_or_stop(const base::ProcessFlag& stop, std::uint64_t seconds, std::chrono::milliseconds second) {
  for (std::uint64_t i = 0; i < seconds; ++i) {
    if (stop.is_set()) break;
    std::this_thread::sleep_for(second);
  }
  return stop.is_set();
}

// Used when no update is staged: a service app swapped before connecting is acted on only once the
// target app has stopped, and then restart and stop are both requested.
void relaunch_if_update_pending(const UpdateFlags& flags, const std::function<bool()>& target_running) {
  if (!flags.update_pending.is_set() || target_running()) return;
  if (!flags.update_pending.take()) return;  // another wait thread took it
  log_update("연결 종료 → 새 설정 앱으로 다시 뜸");
  flags.restart_requested.set();
  flags.stop_requested.set();
}

// Returns at once when updates are off or the executable is not a package-installed app. Otherwise
// it runs until a wait reports stop, or until a swap that changed the service app requests the
// restart.
void run_update_watcher(const UpdateFlags& flags, WatcherWorld world) {
  if (updates_switched_off()) return;
  // The default hook captures the executable path by value, so it does not depend on `world`
  // staying unchanged.
  if (!world.installed_app) world.installed_app = [exe = world.executable] { return is_pkg_installed_app(exe); };
  if (!world.target_running) world.target_running = is_target_app_running;
  if (!world.check) {
    // The default check uses the base URL with no override and a default-constructed limits
    // argument.
    world.check = [](const UpdateTargets& t) { return fetch_and_verify_update(t, update_base_url(std::nullopt), {}); };
  }
  const WatcherTimes& times = world.times;
  if (!world.wait) {
    // Captures `flags` by reference, so the flags must outlive this loop; each wait ends early
    // once stop_requested is set.
    world.wait = [&flags, second = times.second](std::uint64_t s) {
      return wait_secs_or_stop(flags.stop_requested, s, second);
    };
  }

  const std::optional<UpdateTargets> targets = world.installed_app();
  if (!targets) {
    log_update("pkg로 /Applications에 설치한 앱이 아님 — 자동 업데이트 안 함");
    return;
  }
  clean_update_leftovers(*targets);
  log_update("자동 업데이트 감시 시작");
  // The first wait is first_check; after that, retry follows a failed check and idle follows every
  // other outcome.
  std::uint64_t wait = times.first_check;
  for (;;) {
    if (world.wait(wait)) return;
    auto outcome = world.check(*targets);
    if (!outcome) {
      // retry is in seconds but logged in whole minutes: 900 shows 15 and 90 shows 1.
      log_update(fmt::format("확인 실패: {} — {}분 뒤 다시", outcome.error(), times.retry / 60));
      wait = times.retry;
      continue;
    }
    const auto* staged = std::get_if<StagedUpdate>(&*outcome);
    if (staged == nullptr) {
      relaunch_if_update_pending(flags, world.target_running);
      wait = times.idle;
      continue;
    }
    // The look at the target app and the swap happen under the bundle lock,
    // so no launch can start in between.
    std::optional<std::expected<bool, std::string>> swapped;
    // Each pass takes the lock, looks at the target app and swaps only if it is not running. If it
    // is running, the lock is dropped at the end of the block and the loop waits busy_poll seconds
    // before trying again.
    while (!swapped) {
      {
        auto lock = lock_bundles();
        if (!world.target_running()) swapped = swap_app_contents(*targets, *outcome);
      }
      // Stop during the busy wait leaves without swapping; the staged files stay behind for
      // clean_update_leftovers on the next start.
      if (!swapped && world.wait(times.busy_poll)) return;
    }
    wait = times.idle;
    // A failed swap is tried again after idle, not retry.
    if (!*swapped) {
      log_update(fmt::format("교체 실패: {}", swapped->error()));
      continue;
    }
    log_update(fmt::format("{} 교체 완료(설정 앱 바뀜={})", staged->version, **swapped));
    // True means the service app itself changed, so this process must restart into it. A
    // target-only swap keeps watching.
    if (**swapped) {
      flags.restart_requested.set();
      flags.stop_requested.set();
      return;
    }
  }
}

// Runs a single check with no retry, logs only when `logged` is true, and never blocks the
// connection on failure. It sets only update_pending; the restart happens later through
// relaunch_if_update_pending.
void run_pre_connect_update(const UpdateFlags& flags, const std::filesystem::path& executable,
                            const VerifySettings& settings, const UpdateLimits& limits, bool logged) {
  // These early returns happen before any request is made.
  if (updates_switched_off() || is_target_app_running()) return;
  const auto targets = is_pkg_installed_app(executable);
  if (!targets) return;
  const auto log = [logged](const std::string& line) {
    if (logged) log_update(line);
  };
  const auto start = std::chrono::steady_clock::now();
  auto outcome = fetch_and_verify_update(*targets, update_base_url(std::nullopt), limits, settings);
  if (!outcome) {
    log(fmt::format("접속 직전 확인 건너뜀: {}", outcome.error()));
    return;
  }
  // Up to date: returns without a log line, even when logging is on.
  if (!std::holds_alternative<StagedUpdate>(*outcome)) return;
  auto swapped = swap_app_contents(*targets, *outcome);
  if (!swapped) {
    log(fmt::format("접속 직전 교체 실패 — 지금 버전으로 연결: {}", swapped.error()));
    return;
  }
  // Measured from before the download, so the figure covers fetching, verifying and swapping.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log(fmt::format("접속 직전 교체({}ms, 설정 앱 바뀜={})", ms, *swapped));
  if (*swapped) flags.update_pending.set();
}

}  // namespace drovane::updater

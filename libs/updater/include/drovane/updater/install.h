#pragma once
// The installed bundles: whether this copy was installed by its package,
// whether the target app runs, and replacing the bundles' Contents folders.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "drovane/updater/update.h"

namespace drovane::updater {

inline constexpr std::string_view kApplicationsDir = "/Applications";
inline constexpr std::string_view kPgrepProgram = "/usr/bin/pgrep";

// The installed bundles when `executable` (the service host's executable as
// read at start-up) sits in "<bundle>.app/Contents/MacOS/" with the bundle
// directly in /Applications, the package's install receipt exists, and
// /Applications/Drovane.app exists; none otherwise.
std::optional<UpdateTargets> is_pkg_installed_app(const std::filesystem::path& executable);

// Whether the target app runs: a launch mark (of this process or another)
// is alive, or "/usr/bin/pgrep -x Drovane" finds the process. Only pgrep's "no match"
// (exit code 1) counts as not running; when pgrep cannot be run or fails
// otherwise the answer is true, so that nothing is replaced.
bool is_target_app_running();
// The process check alone, with any pgrep-like program (tests).
bool process_named_running(const std::string& pgrep_program, std::string_view name);

// When a bundle has no "Contents" but a "Contents.old" (a swap of an older
// release, made of two renames, was cut off between them), renames
// "Contents.old" back. True when it did.
bool recover_bundle_contents(const std::filesystem::path& bundle);

// Under the bundle lock: recovers a missing "Contents" in both bundles first,
// then removes "Contents.old" and "Contents.new" in both and every entry of
// the staging folder that no live process holds (a stage being prepared or
// waiting for its swap stays). Failures are ignored; without the lock across
// processes only the recovery happens.
void clean_update_leftovers(const UpdateTargets& targets);

// Swaps the staged bundles' Contents in: target app first, then the service
// host, under the bundle lock. Each staged Contents is moved (or copied) to
// "Contents.new" beside the live one and checked there (executable digest and
// seal) just before one exchange of the two folders, so a bundle always has a
// whole "Contents", whenever the process is killed. The previous Contents
// stays as "Contents.old" until both bundles are done; a failure exchanges it
// back in every bundle swapped in this call. The stage folder is removed in
// every case. The value is `service_changed`: the service host's executable
// differs from before.
std::expected<bool, std::string> swap_app_contents(const UpdateTargets& targets, const UpdateOutcome& outcome);

// The process is about to end: no swap starts in it from now on (one that
// would fails with a text saying so), and a swap of it already under way is
// waited for, at most `limit`, so the exit does not cut it off. True when no
// swap of this process runs any more. Swaps of other processes go on by
// themselves and are not waited for.
bool finish_swaps_before_exit(std::chrono::milliseconds limit);

// Exchanges two entries of the file system in one step (both must exist).
std::expected<void, std::error_code> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Called at each step of a swap with the step's name; tests stop the process
// there to show that every step leaves whole bundles. Nothing by default.
using SwapStepHook = void (*)(std::string_view step);
void set_swap_step_hook(SwapStepHook hook);

}  // namespace drovane::updater

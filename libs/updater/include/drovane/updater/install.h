#pragma once
// The installed bundles: whether this copy was installed by its package,
// whether the target app runs, and replacing the bundles' Contents folders.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drovane/updater/update.h"

namespace drovane::updater {

inline constexpr std::string_view kApplicationsDir = "/Applications";
inline constexpr std::string_view kPgrepProgram = "/usr/bin/pgrep";

// The installed bundles when `executable` (the service host's executable as
// read at start-up) sits in "<bundle>.app/Contents/MacOS/" with the bundle
// directly in /Applications, the package's install receipt exists, and
// /Applications/Drovane.app exists; none otherwise.
std::optional<UpdateTargets> is_pkg_installed_app(const std::filesystem::path& executable);

// Whether the target app runs: a launch of ours has not ended yet, or
// "/usr/bin/pgrep -x Drovane" finds the process. Only pgrep's "no match"
// (exit code 1) counts as not running; when pgrep cannot be run or fails
// otherwise the answer is true, so that nothing is replaced.
bool is_target_app_running();
// The process check alone, with any pgrep-like program (tests).
bool process_named_running(const std::string& pgrep_program, std::string_view name);

// One lock for every change of the installed bundles and every launch of the
// target app from this process: a swap never interleaves with another swap
// or a clean-up, and never falls between a launch's check and its start.
// Recursive, so a holder may call swap_app_contents and clean_update_leftovers.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_bundles();

// Marks a launch of the target app as running from its start until its
// launcher has exited (the app's own process may take a moment to appear).
class TargetLaunchMark {
 public:
  TargetLaunchMark();
  ~TargetLaunchMark();
  TargetLaunchMark(TargetLaunchMark&& other) noexcept;
  TargetLaunchMark& operator=(TargetLaunchMark&&) = delete;
  TargetLaunchMark(const TargetLaunchMark&) = delete;
  TargetLaunchMark& operator=(const TargetLaunchMark&) = delete;
  // The launcher has exited: from now on only pgrep answers.
  void end() noexcept;

 private:
  bool active_ = true;
};

// When a bundle has no "Contents" but a "Contents.old" (a swap was cut off
// between its two renames), renames "Contents.old" back. True when it did.
bool recover_bundle_contents(const std::filesystem::path& bundle);

// Removes the staging folder (when HOME is known) and "Contents.old" and
// "Contents.new" in both bundles, after recovering a missing "Contents".
// Failures are ignored.
void clean_update_leftovers(const UpdateTargets& targets);

// Swaps the staged bundles' Contents in: target app first, then the service
// host. Each staged Contents is moved (or copied) next to the live one and
// checked there (executable digest and seal) just before the renames. A
// failure puts back the previous Contents of every bundle swapped in this
// call. The stage folder is removed in every case. The value is
// `service_changed`: the service host's executable differs from before.
std::expected<bool, std::string> swap_app_contents(const UpdateTargets& targets, const UpdateOutcome& outcome);

}  // namespace drovane::updater

#pragma once
// The staging folder of updates and the locks that live beside it: the
// bundle lock that orders everything touching the installed bundles, the
// holds that keep a stage its maker's, and the marks of running launches of
// the target app.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drovane/base/unique_fd.h"

namespace drovane::updater {

// HOME joined with "Library/Caches/Drovane/update"; "HOME을 알 수 없음" without
// HOME (an empty HOME counts as none, as everywhere in the service host).
std::expected<std::filesystem::path, std::string> update_staging_dir();

// The file inside a stage folder whose flock marks the stage as held.
inline constexpr std::string_view kStageHoldName = ".held";
// Creates `stage` afresh (with missing parents) and holds it. Call under the
// bundle lock, so that no clean-up sees the stage before it is held.
std::expected<std::shared_ptr<base::UniqueFd>, std::string> make_held_stage(const std::filesystem::path& stage);
// Whether a live process holds this stage.
bool stage_held(const std::filesystem::path& stage);

// One lock for everything that touches the installed bundles or the staging
// folder, across processes: the daemon's watcher, its check before a launch
// and "--update-now" are separate threads and processes. Inside a process a
// recursive mutex orders the threads (a holder may call swap_app_contents and
// clean_update_leftovers); the outermost holder also holds an exclusive flock
// on "update.lock" beside the staging folder, which orders the processes.
// The lock file never lives inside the staging folder, which a clean-up
// removes. A holder never starts a program that waits for another process
// to end while it holds the lock: that process may be waiting for the lock.
class BundleLock {
 public:
  BundleLock(BundleLock&& other) noexcept;
  BundleLock& operator=(BundleLock&&) = delete;
  BundleLock(const BundleLock&) = delete;
  BundleLock& operator=(const BundleLock&) = delete;
  ~BundleLock();
  void unlock() noexcept;
  // Whether other processes are held off too: false when HOME is unknown or
  // the lock file could not be opened (then error() says why).
  bool across_processes() const;
  const std::string& error() const;

 private:
  friend std::optional<BundleLock> take_bundle_lock(std::optional<std::chrono::steady_clock::time_point>);
  BundleLock() = default;
  bool owns_ = false;
};
// Blocks until the lock is free in this process and in every other.
[[nodiscard]] BundleLock lock_bundles();
// The same, waiting at most `limit` (in this process and for the others
// together); nothing when the lock was not free by then.
[[nodiscard]] std::optional<BundleLock> lock_bundles_within(std::chrono::milliseconds limit);

// HOME joined with "Library/Caches/Drovane/update.lock" (the bundle lock) and
// ".../launch.lock" (the launch marks).
std::expected<std::filesystem::path, std::string> bundle_lock_path();
std::expected<std::filesystem::path, std::string> launch_mark_path();

// Marks a launch of the target app as running from its start until its
// launcher has exited (the app's own process may take a moment to appear).
// Each mark holds a shared record lock on "launch.lock" of its own open file,
// so other processes see it too; it ends with the mark or with the process.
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
  base::UniqueFd file_;
};
// Whether a launch mark of any process is alive (one of this process that
// could not lock its file included).
bool launch_marked();

}  // namespace drovane::updater

#include "drovane/updater/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "drovane/base/process.h"

namespace drovane::updater {
namespace fs = std::filesystem;
namespace {

// Marks of this process alive, whether or not their file could be locked.
std::atomic<int> g_launches{0};
// How often a lock with a time limit looks at the lock file again.
constexpr auto kLockPollStep = std::chrono::milliseconds(20);

// The process's side of the bundle lock: one owning thread at a time, which
// may take it again (a holder calling swap_app_contents or
// clean_update_leftovers). Made of a mutex and a condition rather than a
// recursive timed mutex, whose timed lock ThreadSanitizer does not see.
// Never destroyed: a detached thread (or the daemon's exit path) may still
// hold it while the process ends.
struct LockState {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<std::thread::id> owner;  // guarded by mutex
  int depth = 0;                         // the owner's holds; guarded by mutex
  // Touched by the owner only, outside the mutex.
  base::UniqueFd file;  // the flocked lock file while owned
  std::string error;    // why the lock file is not held
};
LockState& lock_state() {
  static LockState* state = new LockState;
  return *state;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens (creating when missing, with its folders) a lock file of ours: never
// through a symbolic link, never inherited by a program we start.
std::expected<base::UniqueFd, std::string> open_lock_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  base::UniqueFd fd(open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return fd;
}

int flock_retrying(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

std::expected<fs::path, std::string> beside_staging(std::string_view name) {
  auto staging = update_staging_dir();
  if (!staging) return std::unexpected(staging.error());
  return staging->parent_path() / fs::path(name);
}

}  // namespace

std::expected<fs::path, std::string> update_staging_dir() {
  const auto home = base::home_dir();
  if (!home) return std::unexpected(std::string("HOME을 알 수 없음"));
  return *home / "Library" / "Caches" / "Drovane" / "update";
}

std::expected<fs::path, std::string> bundle_lock_path() { return beside_staging("update.lock"); }
std::expected<fs::path, std::string> launch_mark_path() { return beside_staging("launch.lock"); }

std::optional<BundleLock> take_bundle_lock(std::optional<std::chrono::steady_clock::time_point> deadline) {
  LockState& s = lock_state();
  const auto me = std::this_thread::get_id();
  BundleLock lock;
  std::unique_lock guard(s.mutex);
  if (s.owner == me) {
    ++s.depth;
    lock.owns_ = true;
    return lock;
  }
  const auto free = [&] { return !s.owner; };
  if (!deadline)
    s.released.wait(guard, free);
  else if (!s.released.wait_until(guard, *deadline, free))
    return std::nullopt;
  s.owner = me;
  guard.unlock();

  // Owned in this process: now the other processes, through the lock file.
  s.error.clear();
  auto path = bundle_lock_path();
  std::expected<base::UniqueFd, std::string> fd = path ? open_lock_file(*path) : std::unexpected(path.error());
  bool timed_out = false;
  if (!fd) {
    s.error = fd.error();
  } else if (!deadline) {
    if (flock_retrying(fd->get(), LOCK_EX) != 0)
      s.error = fmt::format("{}: {}", path->string(), std::strerror(errno));
    else
      s.file = std::move(*fd);
  } else {
    // flock has no time limit of its own: look again in short steps.
    for (;;) {
      if (flock_retrying(fd->get(), LOCK_EX | LOCK_NB) == 0) {
        s.file = std::move(*fd);
        break;
      }
      if (errno != EWOULDBLOCK) {
        s.error = fmt::format("{}: {}", path->string(), std::strerror(errno));
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(*deadline - now, kLockPollStep));
    }
  }

  guard.lock();
  if (timed_out) {
    s.owner.reset();
    s.released.notify_one();
    return std::nullopt;
  }
  s.depth = 1;
  lock.owns_ = true;
  return lock;
}

BundleLock lock_bundles() { return std::move(*take_bundle_lock(std::nullopt)); }

std::optional<BundleLock> lock_bundles_within(std::chrono::milliseconds limit) {
  return take_bundle_lock(std::chrono::steady_clock::now() + limit);
}

BundleLock::BundleLock(BundleLock&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
BundleLock::~BundleLock() { unlock(); }

void BundleLock::unlock() noexcept {
  if (!std::exchange(owns_, false)) return;
  LockState& s = lock_state();
  std::lock_guard guard(s.mutex);
  if (--s.depth > 0) return;
  s.file.reset();  // closing the file releases the flock
  s.owner.reset();
  s.released.notify_one();
}

bool BundleLock::across_processes() const { return owns_ && static_cast<bool>(lock_state().file); }
const std::string& BundleLock::error() const { return lock_state().error; }

TargetLaunchMark::TargetLaunchMark() {
  g_launches.fetch_add(1, std::memory_order_acq_rel);
  // A record lock of its own open file (not a process-wide one), so that
  // several marks and the look of launch_marked in one process do not merge.
  auto path = launch_mark_path();
  if (!path) return;
  auto fd = open_lock_file(*path);
  if (!fd) return;
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  int r;
  do {
    r = ::fcntl(fd->get(), F_OFD_SETLKW, &shared);
  } while (r != 0 && errno == EINTR);
  if (r == 0) file_ = std::move(*fd);
}
TargetLaunchMark::~TargetLaunchMark() { end(); }
void TargetLaunchMark::end() noexcept {
  if (std::exchange(active_, false)) {
    file_.reset();
    g_launches.fetch_sub(1, std::memory_order_acq_rel);
  }
}
TargetLaunchMark::TargetLaunchMark(TargetLaunchMark&& other) noexcept
    : active_(std::exchange(other.active_, false)), file_(std::move(other.file_)) {}

bool launch_marked() {
  if (g_launches.load(std::memory_order_acquire) > 0) return true;
  auto path = launch_mark_path();
  if (!path) return false;
  base::UniqueFd fd(open_retrying(path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;  // no launch has ever made it
  // Asks whether a write lock could be placed, without placing one: two
  // looks at the same time never see each other as a launch.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

std::expected<std::shared_ptr<base::UniqueFd>, std::string> make_held_stage(const fs::path& stage) {
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", stage.string(), ec.message()));
  const fs::path hold_path = stage / fs::path(kStageHoldName);
  base::UniqueFd fd(open_retrying(hold_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(fmt::format("{}: {}", hold_path.string(), std::strerror(errno)));
  return std::make_shared<base::UniqueFd>(std::move(fd));
}

bool stage_held(const fs::path& stage) {
  const fs::path hold_path = stage / fs::path(kStageHoldName);
  base::UniqueFd fd(open_retrying(hold_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  // Taken at once means its holder is gone; closing gives it back.
  return flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace drovane::updater

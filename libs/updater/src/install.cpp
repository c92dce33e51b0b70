#include "drovane/updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/base/process.h"
#include "drovane/updater/bundle.h"
#include "drovane/updater/command.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace drovane::updater {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_launches{0};
std::atomic<SwapStepHook> g_swap_hook{nullptr};
// How often a lock with a time limit looks at the lock file again.
constexpr auto kLockPollStep = std::chrono::milliseconds(20);

void swap_step(std::string_view step) {
  if (auto hook = g_swap_hook.load(std::memory_order_acquire)) hook(step);
}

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

// Swaps of this process under way, and whether the process is ending (then
// no new one starts). Never destroyed, as above.
struct SwapGate {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closing = false;
};
SwapGate& swap_gate() {
  static SwapGate* gate = new SwapGate;
  return *gate;
}

// One swap's turn: taken unless the process is ending.
class SwapTurn {
 public:
  SwapTurn() {
    SwapGate& g = swap_gate();
    std::lock_guard lock(g.mutex);
    if (g.closing) return;
    ++g.running;
    taken_ = true;
  }
  ~SwapTurn() {
    if (!taken_) return;
    SwapGate& g = swap_gate();
    std::lock_guard lock(g.mutex);
    if (--g.running == 0) g.idle.notify_all();
  }
  SwapTurn(const SwapTurn&) = delete;
  SwapTurn& operator=(const SwapTurn&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  bool taken_ = false;
};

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

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Every entry of the staging folder that no live process holds, then the
// folder itself when that left it empty.
void clean_staging(const fs::path& staging) {
  std::vector<fs::path> unheld;
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    if (!stage_held(it->path())) unheld.push_back(it->path());
  for (const auto& p : unheld) remove_quietly(p);
  fs::remove(staging, ec);
}

struct SwapPair {
  fs::path old_app;
  fs::path new_app;
  std::string_view executable;
  const std::string* sha256;
};

// The staged Contents as it now lies beside the live one: its executable must
// still be the listed one and its seal must hold.
std::expected<void, std::string> check_before_swap(const fs::path& contents, const SwapPair& p) {
  const fs::path exe = contents / "MacOS" / fs::path(p.executable);
  auto digest = sha256_file_hex(exe);
  if (!digest || *digest != *p.sha256)
    return std::unexpected(fmt::format("{} 교체 직전 확인 실패: 실행 파일 지문이 목록과 다름", p.old_app.string()));
  if (auto sealed = verify_contents_seal(contents, p.executable); !sealed)
    return std::unexpected(fmt::format("{} 교체 직전 확인 실패: {}", p.old_app.string(), sealed.error()));
  return {};
}

// Contents.new is placed and checked, then exchanged with the live Contents
// in one step: at every moment the bundle has a whole Contents (the previous
// one, then the new one). The previous one is kept as Contents.old for a
// roll-back until the whole swap is done.
std::expected<void, std::string> swap_one(const SwapPair& p) {
  const fs::path live = p.old_app / "Contents";
  const fs::path prev = p.old_app / "Contents.old";
  const fs::path next = p.old_app / "Contents.new";
  recover_bundle_contents(p.old_app);
  remove_quietly(prev);
  remove_quietly(next);
  swap_step("leftovers removed");

  std::error_code ec;
  fs::rename(p.new_app / "Contents", next, ec);
  if (ec) {
    // Another file system (or a stage we may not move): copy instead.
    std::error_code copy_ec;
    fs::copy(p.new_app / "Contents", next, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_ec);
    if (copy_ec) {
      remove_quietly(next);
      return std::unexpected(
          fmt::format("{} 복사 실패(앱 소유자가 이 사용자가 아닐 수 있음): {}", p.old_app.string(), copy_ec.message()));
    }
  }
  swap_step("staged contents placed");
  if (auto checked = check_before_swap(next, p); !checked) {
    remove_quietly(next);
    return checked;
  }
  swap_step("staged contents checked");
  if (auto swapped = exchange_paths(next, live); !swapped) {
    remove_quietly(next);
    return std::unexpected(fmt::format("{} 옮기기 실패(앱 소유자가 이 사용자가 아닐 수 있음): {}", p.old_app.string(),
                                       swapped.error().message()));
  }
  swap_step("contents exchanged");
  fs::rename(next, prev, ec);
  if (ec) {
    // The previous Contents lies at Contents.new: exchange it back.
    (void)exchange_paths(next, live);
    remove_quietly(next);
    return std::unexpected(fmt::format("{} 교체 실패: {}", p.old_app.string(), ec.message()));
  }
  swap_step("previous contents kept");
  return {};
}

// Puts a swapped bundle's previous Contents back, in one exchange; the new
// one is then removed under the name Contents.old.
void restore_previous(const fs::path& app) {
  const fs::path live = app / "Contents";
  const fs::path prev = app / "Contents.old";
  if (!exists_no_follow(prev)) return;
  if (!exchange_paths(prev, live)) {
    if (exists_no_follow(live)) return;  // the new Contents stays whole
    std::error_code ec;
    fs::rename(prev, live, ec);
  }
  swap_step("previous contents restored");
  remove_quietly(prev);
  swap_step("restored bundle cleaned");
}

}  // namespace

std::optional<UpdateTargets> is_pkg_installed_app(const fs::path& executable) {
  const auto bundle = base::enclosing_app_bundle(executable);
  if (!bundle || bundle->parent_path() != fs::path(kApplicationsDir)) return std::nullopt;
  if (!has_install_receipt(kServicePackageId)) return std::nullopt;
  const fs::path target(kTargetAppPath);
  if (!exists_no_follow(target)) return std::nullopt;
  return UpdateTargets{*bundle, target};
}

bool process_named_running(const std::string& pgrep_program, std::string_view name) {
  auto run = run_captured({pgrep_program, {"-x", std::string(name)}});
  if (!run) return true;
  return !exited_with(run->wait_status, 1);
}

bool is_target_app_running() {
  if (g_launches.load(std::memory_order_acquire) > 0 || launch_marked()) return true;
  return process_named_running(std::string(kPgrepProgram), kTargetExecutable);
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

bool finish_swaps_before_exit(std::chrono::milliseconds limit) {
  SwapGate& g = swap_gate();
  std::unique_lock lock(g.mutex);
  g.closing = true;
  return g.idle.wait_for(lock, limit, [&] { return g.running == 0; });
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

std::expected<void, std::error_code> exchange_paths(const fs::path& a, const fs::path& b) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  const int r = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#else
  const int r = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#endif
  if (r != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

void set_swap_step_hook(SwapStepHook hook) { g_swap_hook.store(hook, std::memory_order_release); }

bool recover_bundle_contents(const fs::path& bundle) {
  const fs::path live = bundle / "Contents";
  const fs::path prev = bundle / "Contents.old";
  if (exists_no_follow(live) || !exists_no_follow(prev)) return false;
  std::error_code ec;
  fs::rename(prev, live, ec);
  if (ec) return false;
  base::debug_log("update", fmt::format("{}: 교체가 중간에 끊긴 흔적 → 이전 Contents를 되돌림", bundle.string()));
  return true;
}

void clean_update_leftovers(const UpdateTargets& targets) {
  auto lock = lock_bundles();
  // A bundle cut off between two renames has only Contents.old: bring it
  // back before anything named Contents.old is removed.
  for (const fs::path* app : {&targets.target_app, &targets.service_app}) recover_bundle_contents(*app);
  // Without the lock across processes another one may be in the middle of a
  // swap: its Contents.new and its stage are not leftovers.
  if (!lock.across_processes()) return;
  if (auto staging = update_staging_dir()) clean_staging(*staging);
  for (const fs::path* app : {&targets.target_app, &targets.service_app}) {
    remove_quietly(*app / "Contents.old");
    remove_quietly(*app / "Contents.new");
  }
}

std::expected<bool, std::string> swap_app_contents(const UpdateTargets& targets, const UpdateOutcome& outcome) {
  const auto* staged = std::get_if<StagedUpdate>(&outcome);
  if (staged == nullptr) return false;
  auto lock = lock_bundles();
  if (!lock.across_processes()) {
    remove_quietly(staged->stage_dir);
    return std::unexpected(fmt::format("업데이트 잠금을 잡을 수 없음: {}", lock.error()));
  }
  const SwapTurn turn;
  if (!turn) {
    remove_quietly(staged->stage_dir);
    return std::unexpected(std::string("프로그램이 끝나는 중이라 바꾸지 않음"));
  }
  const fs::path service_exe = targets.service_app / "Contents" / "MacOS" / fs::path(kServiceExecutable);
  const std::optional<std::string> before = sha256_file_hex(service_exe);

  const SwapPair pairs[] = {
      {targets.target_app, staged->new_target_app, kTargetExecutable, &staged->target_sha256},
      {targets.service_app, staged->new_service_app, kServiceExecutable, &staged->service_sha256},
  };
  std::vector<fs::path> swapped;
  std::optional<std::string> error;
  for (const auto& p : pairs) {
    if (auto r = swap_one(p); !r) {
      error = r.error();
      break;
    }
    swapped.push_back(p.old_app);
  }
  if (error) {
    for (const auto& app : swapped) restore_previous(app);
  } else {
    for (const auto& p : pairs) {
      remove_quietly(p.old_app / "Contents.old");
      swap_step("previous contents removed");
    }
  }
  const std::optional<std::string> after = sha256_file_hex(service_exe);
  remove_quietly(staged->stage_dir);
  swap_step("stage removed");
  if (error) return std::unexpected(std::move(*error));
  // Changed when the digests differ, or when only one of them could be made.
  return before != after;
}

}  // namespace drovane::updater

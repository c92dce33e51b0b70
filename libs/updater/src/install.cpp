#include "drovane/updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/base/process.h"
#include "drovane/updater/bundle.h"
#include "drovane/updater/command.h"
#include "drovane/updater/staging.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace drovane::updater {
namespace fs = std::filesystem;
namespace {

std::atomic<SwapStepHook> g_swap_hook{nullptr};

void swap_step(std::string_view step) {
  if (auto hook = g_swap_hook.load(std::memory_order_acquire)) hook(step);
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
  if (launch_marked()) return true;
  return process_named_running(std::string(kPgrepProgram), kTargetExecutable);
}

bool finish_swaps_before_exit(std::chrono::milliseconds limit) {
  SwapGate& g = swap_gate();
  std::unique_lock lock(g.mutex);
  g.closing = true;
  return g.idle.wait_for(lock, limit, [&] { return g.running == 0; });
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

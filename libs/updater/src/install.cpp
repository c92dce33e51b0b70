#include "drovane/updater/install.h"

#include <atomic>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/base/process.h"
#include "drovane/updater/command.h"
#include "drovane/updater/bundle.h"

namespace drovane::updater {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_launches{0};

std::recursive_mutex& bundles_mutex() {
  static std::recursive_mutex m;
  return m;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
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

std::expected<void, std::string> swap_one(const SwapPair& p) {
  const fs::path live = p.old_app / "Contents";
  const fs::path prev = p.old_app / "Contents.old";
  const fs::path next = p.old_app / "Contents.new";
  recover_bundle_contents(p.old_app);
  remove_quietly(prev);
  remove_quietly(next);

  std::error_code ec;
  fs::rename(p.new_app / "Contents", next, ec);
  if (ec) {
    // Another file system (or a stage we may not move): copy instead.
    std::error_code copy_ec;
    fs::copy(p.new_app / "Contents", next, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_ec);
    if (copy_ec) {
      remove_quietly(next);
      return std::unexpected(fmt::format("{} 복사 실패(앱 소유자가 이 사용자가 아닐 수 있음): {}",
                                         p.old_app.string(), copy_ec.message()));
    }
  }
  if (auto checked = check_before_swap(next, p); !checked) {
    remove_quietly(next);
    return checked;
  }
  fs::rename(live, prev, ec);
  if (ec) {
    remove_quietly(next);
    return std::unexpected(
        fmt::format("{} 옮기기 실패(앱 소유자가 이 사용자가 아닐 수 있음): {}", p.old_app.string(), ec.message()));
  }
  fs::rename(next, live, ec);
  if (ec) {
    std::error_code back_ec;
    fs::rename(prev, live, back_ec);
    remove_quietly(next);
    return std::unexpected(fmt::format("{} 교체 실패: {}", p.old_app.string(), ec.message()));
  }
  return {};
}

// Puts a swapped bundle's previous Contents back. The new one is first moved
// aside, so at every moment there is a Contents or a Contents.old that
// recover_bundle_contents brings back.
void restore_previous(const fs::path& app) {
  const fs::path live = app / "Contents";
  const fs::path prev = app / "Contents.old";
  const fs::path aside = app / "Contents.new";
  if (!exists_no_follow(prev)) return;
  remove_quietly(aside);
  std::error_code ec;
  fs::rename(live, aside, ec);
  if (ec) remove_quietly(live);
  fs::rename(prev, live, ec);
  remove_quietly(aside);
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
  if (g_launches.load(std::memory_order_acquire) > 0) return true;
  return process_named_running(std::string(kPgrepProgram), kTargetExecutable);
}

std::unique_lock<std::recursive_mutex> lock_bundles() { return std::unique_lock(bundles_mutex()); }

TargetLaunchMark::TargetLaunchMark() { g_launches.fetch_add(1, std::memory_order_acq_rel); }
TargetLaunchMark::~TargetLaunchMark() { end(); }
void TargetLaunchMark::end() noexcept {
  if (std::exchange(active_, false)) g_launches.fetch_sub(1, std::memory_order_acq_rel);
}
TargetLaunchMark::TargetLaunchMark(TargetLaunchMark&& other) noexcept : active_(std::exchange(other.active_, false)) {}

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
  if (auto staging = update_staging_dir()) remove_quietly(*staging);
  for (const fs::path* app : {&targets.target_app, &targets.service_app}) {
    // A bundle cut off between its renames has only Contents.old: bring it
    // back before anything named Contents.old is removed.
    recover_bundle_contents(*app);
    remove_quietly(*app / "Contents.old");
    remove_quietly(*app / "Contents.new");
  }
}

std::expected<bool, std::string> swap_app_contents(const UpdateTargets& targets, const UpdateOutcome& outcome) {
  const auto* staged = std::get_if<StagedUpdate>(&outcome);
  if (staged == nullptr) return false;
  auto lock = lock_bundles();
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
    for (const auto& p : pairs) remove_quietly(p.old_app / "Contents.old");
  }
  const std::optional<std::string> after = sha256_file_hex(service_exe);
  remove_quietly(staged->stage_dir);
  if (error) return std::unexpected(std::move(*error));
  // Changed when the digests differ, or when only one of them could be made.
  return before != after;
}

}  // namespace drovane::updater

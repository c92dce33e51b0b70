#include "drovane/updater/manual.h"

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/updater/install.h"
#include "drovane/updater/staging.h"

namespace drovane::updater {

ManualUpdateResult run_manual_update(const std::filesystem::path& executable,
                                     const std::optional<std::string>& base_override,
                                     const RestartDaemon& restart_daemon, const VerifySettings& settings) {
  const auto targets = is_pkg_installed_app(executable);
  if (!targets) return {1, std::string(kManualNotInstalledText)};
  clean_update_leftovers(*targets);
  const std::string base = update_base_url(base_override);

  auto failed = [&](const std::string& e) -> ManualUpdateResult {
    base::debug_log("update", fmt::format("수동 업데이트({}) 실패: {}", base, e));
    return {1, fmt::format("업데이트 실패: {}", e)};
  };

  auto outcome = fetch_and_verify_update(*targets, base, {}, settings);
  if (!outcome) return failed(outcome.error());

  std::string message;
  if (std::holds_alternative<UpToDate>(*outcome)) {
    message = "이미 최신";
  } else if (std::holds_alternative<InstalledNewer>(*outcome)) {
    message = "설치본이 목록보다 나중에 빌드됨(개발판) — 그대로";
  } else {
    // The look at the target app and the swap under one lock, as the daemon
    // does; a staged update that is not swapped stays until the next clean-up.
    auto lock = lock_bundles();
    if (is_target_app_running()) {
      message = "원격 연결 중이라 바꾸지 않음";
    } else {
      auto swapped = swap_app_contents(*targets, *outcome);
      // Given back before the daemon is restarted: the restart waits for the
      // running daemon to end, and a daemon on its way out may be waiting for
      // this lock.
      lock.unlock();
      if (!swapped) return failed(swapped.error());
      std::string suffix;
      if (*swapped) {
        if (auto restarted = restart_daemon ? restart_daemon() : std::nullopt)
          suffix = *restarted ? " — 데몬을 새 버전으로 다시 띄움" : " — 데몬 재시작 실패(다음 로그인 때 새 버전)";
      }
      message = fmt::format("{} 교체 완료{}", std::get<StagedUpdate>(*outcome).version, suffix);
    }
  }
  base::debug_log("update", fmt::format("수동 업데이트({}): {}", base, message));
  return {0, message};
}

}  // namespace drovane::updater

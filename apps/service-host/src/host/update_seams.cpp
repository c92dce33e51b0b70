/*
 * Stands in for the self-updater in a build without one: the watcher, the pre-launch check and the
 * pending relaunch do nothing, and a manual update reports the fixed no-updater message and fails.
 */
#include "host/update_seams.h"

#include <cstdio>
#include <fmt/format.h>

#include "drovane/base/service_log.h"

namespace drovane::service {

namespace {
constexpr std::string_view kNoUpdater = "이 빌드에는 업데이트 기능이 없음";
}

void start_update_watcher() {}

int update_installed_apps_now(const std::filesystem::path&, const std::optional<std::string>& base_override) {
  fmt::print("업데이트 실패: {}\n", kNoUpdater);
  std::fflush(stdout);
  // An absent base override is logged as None; the printed line and the log entry carry the same
  // message, and the exit code is always 1.
  base::log_line("update", fmt::format("수동 업데이트({}) 실패: {}", base_override.value_or("None"), kNoUpdater));
  return 1;
}

void update_before_launch() {}

void relaunch_if_update_pending() {}

}  // namespace drovane::service

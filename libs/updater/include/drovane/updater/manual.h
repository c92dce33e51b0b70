#pragma once
// The manual update run from a terminal ("drovane-service --update-now").
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drovane/updater/update.h"

namespace drovane::updater {

inline constexpr std::string_view kManualNotInstalledText = "pkg로 /Applications에 설치한 앱에서 실행해야 한다";

struct ManualUpdateResult {
  int exit_code = 0;
  std::string line;  // the one line for standard output
};

// After a swap that replaced the service host's executable: nothing when the
// launch agent is not running, else whether restarting it worked.
using RestartDaemon = std::function<std::optional<bool>()>;

// The whole manual update for the copy at `executable`: the package check
// (nothing else happens, not even network access, when it fails), clean-up of
// leftovers, one check against `update_base_url(base_override)`, and the swap
// unless the target app runs. Logs with the tag "update"; the caller prints
// the line and exits with the code.
ManualUpdateResult run_manual_update(const std::filesystem::path& executable,
                                     const std::optional<std::string>& base_override,
                                     const RestartDaemon& restart_daemon, const VerifySettings& settings = {});

}  // namespace drovane::updater

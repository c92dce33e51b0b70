/*
 * Opens a Privacy & Security settings pane by anchor and checks Accessibility trust without
 * prompting, through a given or the system Permissions.
 */
#include "permissions/permissions.h"

#include <fmt/format.h>

namespace drovane::target {

void open_privacy_pane(platform::Permissions& permissions, std::string_view anchor) {
  permissions.open_settings_url(fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", anchor));
}

void open_privacy_pane(std::string_view anchor) { open_privacy_pane(platform::system_permissions(), anchor); }

bool is_accessibility_trusted() { return platform::system_permissions().is_process_trusted(false); }

}  // namespace drovane::target

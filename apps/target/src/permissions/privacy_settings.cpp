/*
 * Builds the security-preferences URL from an anchor for Permissions to open, and checks
 * Accessibility trust with the prompt off.
 */
#include "permissions/privacy_settings.h"

#include <fmt/format.h>

namespace drovane::target {

void open_privacy_pane(platform::Permissions& permissions, std::string_view anchor) {
  permissions.open_settings_url(fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", anchor));
}

bool is_accessibility_trusted(platform::Permissions& permissions) { return permissions.is_process_trusted(false); }

}  // namespace drovane::target

#pragma once
#include <string_view>

#include "drovane/platform/permissions.h"

namespace drovane::target {

inline constexpr std::string_view kPaneScreenCapture = "Privacy_ScreenCapture";
inline constexpr std::string_view kPaneAccessibility = "Privacy_Accessibility";

// Opens the Privacy & Security pane with the given anchor; does not wait,
// ignores failures.
void open_privacy_pane(platform::Permissions& permissions, std::string_view anchor);

// Whether injected input takes effect (no prompt).
bool is_accessibility_trusted(platform::Permissions& permissions);

}  // namespace drovane::target

#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace drovane::service {

inline constexpr std::string_view kNotInstalledText = "pkg로 /Applications에 설치한 앱에서 실행해야 한다";

// --update-now: refuses at once (text above on standard output, exit code 1,
// no network) unless this copy runs from an application bundle in
// /Applications; then hands over to the updater. Gives the exit code.
int run_manual_update(const std::optional<std::string>& base_override);

}  // namespace drovane::service

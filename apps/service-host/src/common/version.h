#pragma once
// The version of this build of the service host.
#include <string_view>

namespace drovane::service {

// Shown in the daemon's start line.
inline constexpr std::string_view kServiceVersion = "1.0.2";

}  // namespace drovane::service

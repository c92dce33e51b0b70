#pragma once

namespace drovane::target {

// Body of the "drovane-mac-perms" thread started at start-up.
void permission_probe();

}  // namespace drovane::target

#include "power/permission_probe.h"

#include "shell/app_log.h"

namespace drovane::target {

// Placeholder until the display-power and permissions code lands: the thread
// only records that it ran.
void permission_probe() { app_debug_log("perm", "권한 확인 스레드 시작"); }

}  // namespace drovane::target

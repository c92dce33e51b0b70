// SEAM: the gate layer's notify_device_session_ended is not in this branch
// yet. Until it is merged, the self-remote end is logged by the caller but not
// reported to the gate.
#include "session/gate_report.h"

namespace drovane::target {

void report_device_session_ended(const std::string&, const std::string&) {}

}  // namespace drovane::target

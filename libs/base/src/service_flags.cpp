/*
 * Defines the three process-wide ProcessFlag objects that other code sets, clears and reads.
 */
#include "drovane/base/service_flags.h"

namespace drovane::base {

ProcessFlag stop_requested;
ProcessFlag update_pending;
ProcessFlag restart_requested;

}  // namespace drovane::base

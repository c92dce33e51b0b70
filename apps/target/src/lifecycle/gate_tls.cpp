#include "drovane/base/thread.h"
#include "drovane/core/gate_connection.h"
#include "lifecycle/startup.h"

// Apart from the rest of start-up: only the programs that hand it to the
// window link the gate client through it.
namespace drovane::target {

void start_tls_preparation() {
  // The gate connections' trust store is read beside the window's first
  // frames, not when the first connection waits for it. Nothing waits for
  // this thread.
  base::spawn_detached("drovane-tls", [] { core::prepare_gate_tls(); });
}

}  // namespace drovane::target

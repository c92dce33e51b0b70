#pragma once

namespace drovane::service {

// --start: the unattended-access daemon. Blocks SIGTERM/SIGINT before any
// thread starts, logs its start, starts the update watcher, runs the
// registration loop on a single-threaded runtime on this thread and gives the
// exit code: 75 when a replaced executable asked for a restart, else 0.
int run_daemon();

}  // namespace drovane::service

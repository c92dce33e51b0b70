#pragma once
// TEMPORARY: the process exits of the session-end routines, until the session
// code that owns them lands. Same names and behaviour, so callers stay as they are.
#include <memory>

#include "session/sinks.h"

namespace drovane::target {

void register_exit_sink(std::shared_ptr<DataSink> sink);
void send_session_end_on_exit();
[[noreturn]] void exit_after_session_end_notice();
[[noreturn]] void exit_after_self_remote_failure();

}  // namespace drovane::target

#pragma once
#include <string>

namespace drovane::target {

// Tells the gate at `url` ("wss://host:port") that the self-remote session of
// `key` is over: one fresh gate connection carrying device_session_ended, run
// to completion on a runtime of its own. The result is ignored.
void report_device_session_ended(const std::string& url, const std::string& key);

}  // namespace drovane::target

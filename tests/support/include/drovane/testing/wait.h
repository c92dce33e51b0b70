#pragma once
// Waiting on a condition with a generous deadline instead of sleeping a
// fixed time: tests run beside many others on a busy machine.
#include <chrono>
#include <functional>

namespace drovane::testing {

// Polls `cond` every `step` until it holds (true) or `timeout` has passed
// without it holding (false).
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(25));

}  // namespace drovane::testing

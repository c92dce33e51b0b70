#pragma once
#include <chrono>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/awaitable.hpp>

namespace drovane::service {

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts afterwards. Called first in daemon mode, before any thread exists,
// so the signals can only be taken by watch_termination_signals (and no
// other thread ever runs a handler in the middle of its work).
void block_termination_signals();

// How long after a termination signal the registration loop may take to
// unregister and return before the daemon's runtime is stopped under it.
inline constexpr std::chrono::milliseconds kSignalStopGrace{800};

// The signal task: waits for SIGTERM or SIGINT (through a signal descriptor on the
// runtime), logs the stop and sets base::stop_requested; when the runtime is
// still running kSignalStopGrace later, stops it. Ends at once, without a log
// line, when the signals cannot be watched, and then unblocks them again in
// its thread so they end the process.
boost::asio::awaitable<void> watch_termination_signals();

}  // namespace drovane::service

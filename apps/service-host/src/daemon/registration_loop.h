#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/gate_names.h"
#include "daemon/daemon_config.h"
#include "drovane/core/errors_fwd.h"

namespace drovane::service {

// Waits at most `n` steps of `step`; returns when base::stop_requested is
// set, before any step and within a tenth of a second inside one.
boost::asio::awaitable<void> sleep_unless_stopping(std::uint64_t n, std::chrono::milliseconds step);

// Asks the gates in order which gate should hold this device: `gates`, then
// the cached gate when it is not one of them. Goes on after Signaling and Io
// errors; any other error ends the walk.
boost::asio::awaitable<std::expected<std::string, core::CoreError>> discover_gate(
    std::vector<std::string> gates, std::string cached_gate, std::vector<std::string> exclude,
    std::chrono::milliseconds answer_limit);

// The daemon's outer loop: credentials, discovery, the cached gate, one
// device session at a time and the wait before the next. Also starts the
// signal task. Returns on the stop request or after a locked login (the
// credentials are then deleted).
boost::asio::awaitable<void> run_registration_loop(const DaemonConfig& config);

}  // namespace drovane::service

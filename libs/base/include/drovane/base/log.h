#pragma once
#include <string_view>

namespace drovane::base {

// Each program has one debug-log function (tag, message); libraries log through
// this forwarder so they never depend on a program. Before a program installs
// its function, lines are dropped.
using LogFunction = void (*)(std::string_view tag, std::string_view message);
void set_log_function(LogFunction fn);
void debug_log(std::string_view tag, std::string_view message);

}  // namespace drovane::base

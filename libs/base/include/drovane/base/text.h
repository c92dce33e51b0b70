#pragma once
#include <string>
#include <string_view>

namespace drovane::base {

// Without the ASCII white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) at both ends.
std::string trim_white_space(std::string_view s);

}  // namespace drovane::base

#pragma once
#include <string>
#include <string_view>

namespace drovane::base {

// Removes leading and trailing ASCII white space (blank, tab, line feed,
// vertical tab, form feed, carriage return).
std::string trim_white_space(std::string_view s);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace drovane::base

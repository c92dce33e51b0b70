#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace drovane::base {

// Removes leading and trailing ASCII white space (blank, tab, line feed,
// vertical tab, form feed, carriage return).
std::string trim_white_space(std::string_view s);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Nothing when `bytes` is valid UTF-8; otherwise where and why it is not, as
// "invalid utf-8 sequence of 1 bytes from index 5" or
// "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(std::string_view bytes);

// Appends the UTF-8 form of code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace drovane::base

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

// Calls f with each line of the text, without its '\n'; a last line with no
// '\n' counts, an empty text has none.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace drovane::base

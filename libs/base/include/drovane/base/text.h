#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace drovane::base {

// Texts that come from a peer (a gate, an agent, an update server, a file)
// are cut to this many bytes before they reach a log or the console, so no
// peer decides how much is written there.
inline constexpr std::size_t kPeerTextLimit = 256;

// The text when it has at most `max` bytes; otherwise its longest prefix of
// at most `max` bytes that does not split a UTF-8 sequence, and the mark
// "…(+N bytes)" with the number of bytes left out. What is kept is escaped so
// that it stays on its line and cannot pass for anything else: a backslash
// becomes "\\", a line feed, carriage return or tab "\n", "\r", "\t", any
// other control character below 0x80 (and DEL) "\xNN", the control
// characters U+0080 to U+009F and the line and paragraph separators U+2028
// and U+2029 "\u{NNNN}", and each byte that is not part of valid UTF-8
// "\xNN"; everything else stays as it is. The cut counts the text's own
// bytes: a line holds at most four times `max` bytes of it.
std::string cut_peer_text(std::string_view text, std::size_t max = kPeerTextLimit);

// cut_peer_text in double quotes, with a double quote inside written "\"".
std::string quote_peer_text(std::string_view text, std::size_t max = kPeerTextLimit);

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

#pragma once
// UTF-8 as the rest of the system reads it: no overlong forms, no surrogates,
// nothing above U+10FFFF. An invalid stretch is measured as its maximal
// invalid prefix, so a lossy decoding puts one U+FFFD where a strict decoder
// would stop.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::base {

struct Utf8Step {
  std::size_t length = 1;  // the whole sequence, or the maximal invalid prefix (at least 1)
  bool valid = false;
  bool cut = false;         // invalid only because the text ends inside the sequence
  char32_t code_point = 0;  // when valid
};

// The sequence starting at s[i] (i < s.size()).
Utf8Step utf8_step(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// Nothing when `bytes` is valid UTF-8; otherwise where and why it is not, as
// "invalid utf-8 sequence of 1 bytes from index 5" or
// "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(std::string_view bytes);

// Every maximal invalid prefix becomes one U+FFFD.
std::string lossy_utf8(std::string_view s);

// Code points of valid text; nothing for invalid text.
std::optional<std::u32string> decode_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t code_point);

// The longest prefix of at most `max` bytes that does not cut a sequence.
std::size_t utf8_boundary_prefix(std::string_view text, std::size_t max);

}  // namespace drovane::base

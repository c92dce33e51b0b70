/*
 * Validates and decodes UTF-8 one sequence at a time through utf8_step, which every other function
 * here walks with. Each step reports its length, whether it is valid, and whether the input ended
 * mid-sequence. Validation, error messages, lossy replacement, decoding to code points and cutting
 * at a character boundary are built on it, beside an encoder for one code point.
 */
#include "drovane/base/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace drovane::base {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  // ASCII is a valid one-byte step.
  if (b0 < 0x80) return {1, true, false, b0};
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall to the invalid
  // branch, as do stray continuation bytes and 0xF5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false, 0};
  }
  // On failure, the length counts the bytes read so far, so callers skip the lead and any good
  // continuations but not the offending byte: for E2 82 'x' the step is 2 long, and 'x' starts the
  // next step.
  for (std::size_t k = 1; k <= need; ++k) {
    // The text ended before the sequence was complete, so it is flagged as cut rather than broken.
    if (i + k >= s.size()) return {k, false, true, 0};
    const std::uint8_t b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {k, false, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, true, false, cp};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Step st = utf8_step(bytes, i);
    // A sequence cut by the end of the text is "incomplete", one broken
    // inside the text is "invalid".
    if (st.cut) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!st.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.length, i);
    i += st.length;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (st.valid) {
      out.append(s.substr(i, st.length));
    } else {
      // Each invalid step becomes one U+FFFD, however many bytes it spans.
      out.append("\xEF\xBF\xBD");
    }
    i += st.length;
  }
  return out;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (!st.valid) return std::nullopt;
    out.push_back(st.code_point);
    i += st.length;
  }
  return out;
}

// Picks 1 to 4 bytes by range; e.g. U+AC00 is below 0x10000 and becomes EA B0 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Returns the largest n <= max where text[n] is not a continuation byte, so text[0, n) ends on a
// sequence boundary: for "ab가나" with max 4, text[4] and text[3] continue 가, text[2] leads it,
// giving 2.
std::size_t utf8_boundary_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  for (std::size_t n = max; n >= 1; --n) {
    const auto b = static_cast<std::uint8_t>(text[n]);
    if (b < 0x80 || b > 0xBF) return n;
  }
  // Reached only when every byte from 1 to max is a continuation byte; then nothing is kept.
  return 0;
}

}  // namespace drovane::base

/*
 * Formats text received from a peer for logs. The text is first cut to a byte limit on a UTF-8
 * boundary. Every control character, C1 code, line or paragraph separator, backslash and invalid
 * byte is then escaped, and the quoted form also escapes double quotes. Small ASCII helpers for
 * trimming, case-insensitive comparison and hex digits sit beside it.
 */
#include "drovane/base/text.h"

#include <fmt/format.h>

#include "drovane/base/utf8.h"

namespace drovane::base {

namespace {

std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    // Each byte of an invalid or cut-off sequence is written as \xNN, so a raw stray byte never
    // reaches the output.
    if (!step.valid) {
      for (std::size_t k = 0; k < step.length; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      i += step.length;
      continue;
    }
    const char32_t c = step.code_point;
    if (c == '\\')
      out += "\\\\";
    else if (c == '"' && quote)
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
    else
      out.append(text.substr(i, step.length));
    i += step.length;
  }
  return out;
}

std::string cut_and_escape(std::string_view text, std::size_t max, bool quote) {
  // The cut comes before escaping, so max counts the peer's bytes, not the output's: 300 newlines
  // with max 256 give 256 escaped \n pairs and "(+44 bytes)".
  if (text.size() <= max) return escaped(text, quote);
  const std::size_t kept = utf8_boundary_prefix(text, max);
  return fmt::format("{}…(+{} bytes)", escaped(text.substr(0, kept), quote), text.size() - kept);
}

}  // namespace

std::string cut_peer_text(std::string_view text, std::size_t max) { return cut_and_escape(text, max, false); }

std::string quote_peer_text(std::string_view text, std::size_t max) {
  return fmt::format("\"{}\"", cut_and_escape(text, max, true));
}

std::string trim_white_space(std::string_view s) {
  // Whitespace here is space plus the ASCII range from tab to carriage return (\t \n \v \f \r).
  auto is_ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && is_ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII letters are folded; bytes of multibyte UTF-8 sequences are compared as they are.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace drovane::base

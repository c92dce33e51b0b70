#include "drovane/base/text.h"

#include <fmt/format.h>

#include "drovane/base/utf8.h"

namespace drovane::base {

std::string cut_peer_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::size_t kept = utf8_boundary_prefix(text, max);
  return fmt::format("{}…(+{} bytes)", text.substr(0, kept), text.size() - kept);
}

std::string trim_white_space(std::string_view s) {
  auto is_ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && is_ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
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

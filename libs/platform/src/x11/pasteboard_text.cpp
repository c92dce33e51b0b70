#include "x11/pasteboard_text.h"

#include "drovane/base/text.h"

namespace drovane::platform::x11 {

using base::hex_digit_value;

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto bad = [&] { out += "\xEF\xBF\xBD"; };
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else { bad(); ++i; continue; }
    size_t k = 1;
    for (; k <= n && i + k < s.size(); ++k) {
      auto b = static_cast<uint8_t>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
    }
    if (k == n + 1) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      bad();
      i += k;  // the maximal invalid prefix becomes one replacement
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string file_uri(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : path) {
    auto c = static_cast<uint8_t>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> parse_file_uris(std::string_view list) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest;
    if (line.starts_with("file:///")) rest = line.substr(7);
    else if (line.starts_with("file://localhost/")) rest = line.substr(16);
    else if (line.starts_with("file:/") && !line.starts_with("file://")) rest = line.substr(5);
    else continue;
    std::string path;
    bool ok = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        int hi = i + 2 < rest.size() ? hex_digit_value(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? hex_digit_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) { ok = false; break; }
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        path += rest[i];
      }
    }
    if (!ok || path.empty() || path.find('\0') != std::string::npos) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace drovane::platform::x11

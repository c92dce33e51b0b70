#include "x11/pasteboard_text.h"

#include "drovane/base/text.h"
#include "drovane/base/utf8.h"

namespace drovane::platform::x11 {

using base::hex_digit_value;

std::string sanitize_utf8(std::string_view s) { return base::lossy_utf8(s); }

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (char ch : s) base::append_utf8(out, static_cast<uint8_t>(ch));
  return out;
}

std::string file_uri(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : path) {
    auto c = static_cast<uint8_t>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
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
    if (line.starts_with("file:///"))
      rest = line.substr(7);
    else if (line.starts_with("file://localhost/"))
      rest = line.substr(16);
    else if (line.starts_with("file:/") && !line.starts_with("file://"))
      rest = line.substr(5);
    else
      continue;
    std::string path;
    bool ok = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        int hi = i + 2 < rest.size() ? hex_digit_value(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? hex_digit_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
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

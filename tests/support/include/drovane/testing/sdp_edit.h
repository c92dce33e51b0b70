#pragma once
// Hand edits of an SDP text, for tests that make hostile offers out of a
// browser's real one.
#include <string>
#include <string_view>

namespace drovane::testing {

// `s` with every `from` replaced by `to`.
inline std::string replaced(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The section of `sdp` that starts with the m-line `head`, up to the next m-line.
inline std::string section(const std::string& sdp, std::string_view head) {
  const auto begin = sdp.find(head);
  if (begin == std::string::npos) return {};
  const auto end = sdp.find("\r\nm=", begin);
  return sdp.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
}

// `sdp` without the section that starts with the m-line `head`.
inline std::string without(std::string sdp, std::string_view head) { return replaced(sdp, section(sdp, head), ""); }

}  // namespace drovane::testing

#pragma once
// The test agent's numbered test messages: a channel byte of its own (0xEE,
// outside the session's channel ids), then "seq:NNNNNN:" and filler whose
// length varies with the number. Shared with the tests that talk to the agent.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace drovane::testagent {

inline constexpr uint8_t kTestChannel = 0xEE;

inline std::vector<uint8_t> numbered_message(int seq) {
  std::string body = fmt::format("seq:{:06}:", seq);
  body.append(std::size_t(50 + (seq * 131) % 1400), char('a' + seq % 26));
  std::vector<uint8_t> out(1 + body.size());
  out[0] = kTestChannel;
  std::copy(body.begin(), body.end(), out.begin() + 1);
  return out;
}

// The number of a well-formed numbered message (channel byte included).
inline std::optional<int> numbered_seq(std::span<const uint8_t> msg) {
  if (msg.size() < 12 || msg[0] != kTestChannel) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(msg.data() + 1), msg.size() - 1);
  if (!s.starts_with("seq:") || s[10] != ':') return std::nullopt;
  int seq = 0;
  for (char c : s.substr(4, 6)) {
    if (c < '0' || c > '9') return std::nullopt;
    seq = seq * 10 + (c - '0');
  }
  auto expect = numbered_message(seq);
  if (!std::equal(msg.begin(), msg.end(), expect.begin(), expect.end())) return std::nullopt;
  return seq;
}

}  // namespace drovane::testagent

#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The session key the gate hands both ends of a native session. A unit of its
// own, apart from the gate conversations, so that code which only reads or
// holds a key does not link the gate client.
namespace drovane::core {

// The 32-byte pre-shared key of one native session. Lives in memory only:
// never logged, printed or stored; wiped when dropped.
struct SessionPsk {
  std::array<std::uint8_t, 32> bytes{};
  SessionPsk() = default;
  SessionPsk(const SessionPsk&) = default;
  SessionPsk& operator=(const SessionPsk&) = default;
  ~SessionPsk();
  bool operator==(const SessionPsk&) const = default;
};

// 64 bytes of text, two per key byte: two hexadecimal digits (either case) or
// a plus sign and one digit. Anything else gives nothing.
std::optional<SessionPsk> decode_session_psk(std::string_view text);

}  // namespace drovane::core

#pragma once
// Control-channel messages: one opcode byte (0 to 24) and big-endian fields.
// The opcode space is shared with the agent's viewer; the target app encodes
// and checks every layout but acts on only a few of them. Alternatives of
// ControlMsg are in opcode order, so a message's index() is its opcode.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drovane/protocol/codec.h"

namespace drovane::protocol {

struct RequestKeyFrame {
  bool operator==(const RequestKeyFrame&) const = default;
};                   // 0
struct SetBitrate {  // 1
  uint32_t bits_per_second = 0;
  bool operator==(const SetBitrate&) const = default;
};
struct SetFrameRate {  // 2
  uint16_t frames_per_second = 0;
  bool operator==(const SetFrameRate&) const = default;
};
// The viewer's messages that change nothing here are named IgnoredN after
// their opcode N: what they mean is the viewer's business; the app only
// checks their layout on receipt, and can write them (tests, the test agent).
struct Ignored3 {
  uint16_t first = 0, second = 0;
  bool operator==(const Ignored3&) const = default;
};
struct Ignored4 {
  uint16_t first = 0, second = 0;
  uint8_t third = 0, fourth = 0;  // a missing fourth byte reads as 0
  bool operator==(const Ignored4&) const = default;
};
struct Ignored5 {
  bool operator==(const Ignored5&) const = default;
};
struct Ignored6 {
  uint8_t value = 0;
  bool operator==(const Ignored6&) const = default;
};
struct ListDisplays {
  bool operator==(const ListDisplays&) const = default;
};  // 7
struct DisplayEntry {
  uint8_t index = 0;
  uint16_t width = 0, height = 0;
  uint8_t primary = 0;
  bool operator==(const DisplayEntry&) const = default;
};
struct DisplayList {  // 8
  uint8_t current = 0;
  std::vector<DisplayEntry> entries;  // at most 255 are encoded
  bool operator==(const DisplayList&) const = default;
};
struct AgentIdentity {  // 9
  uint32_t channel = 0;
  std::string agent_id;
  std::string controller;
  bool operator==(const AgentIdentity&) const = default;
};
struct Ignored10 {
  bool value = false;
  bool operator==(const Ignored10&) const = default;
};
struct SessionEnd {
  bool operator==(const SessionEnd&) const = default;
};                 // 11
struct SetAudio {  // 12
  bool enabled = false;
  bool operator==(const SetAudio&) const = default;
};
struct Ignored13 {
  bool value = false;
  bool operator==(const Ignored13&) const = default;
};
struct Ignored14 {
  bool flag = false;
  std::string text;  // a missing or short text reads as empty
  bool operator==(const Ignored14&) const = default;
};
struct Ignored15 {
  uint16_t value = 0;
  bool operator==(const Ignored15&) const = default;
};
struct Ignored16 {
  uint8_t kind = 0;
  uint16_t first = 0, second = 0;
  Bytes data;
  bool operator==(const Ignored16&) const = default;
};
// Opens every session, always with the value 3 (opcode 17).
struct SessionOpening {
  uint8_t value = 0;
  bool operator==(const SessionOpening&) const = default;
};
struct Ignored18 {
  bool first = false, second = false;  // a missing second byte reads as false
  bool operator==(const Ignored18&) const = default;
};
struct Ignored19 {
  uint8_t value = 0;
  bool operator==(const Ignored19&) const = default;
};
struct Ignored20 {
  bool value = false;
  bool operator==(const Ignored20&) const = default;
};
struct Ignored21 {
  uint8_t first = 0, second = 0;
  bool operator==(const Ignored21&) const = default;
};
struct Ignored22 {
  bool operator==(const Ignored22&) const = default;
};
struct Ignored23 {
  bool operator==(const Ignored23&) const = default;
};
struct Ignored24 {
  std::string first;   // at most 260 bytes on the wire
  std::string second;  // at most 200 bytes on the wire
  bool operator==(const Ignored24&) const = default;
};

using ControlMsg = std::variant<RequestKeyFrame, SetBitrate, SetFrameRate, Ignored3, Ignored4, Ignored5, Ignored6,
                                ListDisplays, DisplayList, AgentIdentity, Ignored10, SessionEnd, SetAudio, Ignored13,
                                Ignored14, Ignored15, Ignored16, SessionOpening, Ignored18, Ignored19, Ignored20,
                                Ignored21, Ignored22, Ignored23, Ignored24>;

inline constexpr uint8_t kMaxControlOpcode = 24;
inline constexpr uint16_t kIgnored24FirstTextMax = 260;
inline constexpr uint16_t kIgnored24SecondTextMax = 200;

inline uint8_t control_opcode(const ControlMsg& m) { return static_cast<uint8_t>(m.index()); }

// The message both roads send once when a session opens: 0x11 0x03.
inline ControlMsg opening_control_message() { return SessionOpening{3}; }

// Opcode byte and the fields in order, with the text caps applied.
Bytes encode_control_message(const ControlMsg& message);

// Nothing for an empty message, an opcode above 24 or a payload the opcode's
// layout does not accept. Bytes after the last field are ignored.
std::optional<ControlMsg> decode_control_message(ByteView message);

}  // namespace drovane::protocol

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

struct RequestKeyFrame { bool operator==(const RequestKeyFrame&) const = default; };   // 0
struct SetBitrate {                                                                     // 1
  uint32_t bits_per_second = 0;
  bool operator==(const SetBitrate&) const = default;
};
struct SetFrameRate {                                                                   // 2
  uint16_t frames_per_second = 0;
  bool operator==(const SetFrameRate&) const = default;
};
struct ControlOp3 {
  uint16_t first = 0, second = 0;
  bool operator==(const ControlOp3&) const = default;
};
struct ControlOp4 {
  uint16_t first = 0, second = 0;
  uint8_t third = 0, fourth = 0;
  bool operator==(const ControlOp4&) const = default;
};
struct ControlOp5 { bool operator==(const ControlOp5&) const = default; };
struct ControlOp6 {
  uint8_t value = 0;
  bool operator==(const ControlOp6&) const = default;
};
struct ListDisplays { bool operator==(const ListDisplays&) const = default; };          // 7
struct DisplayEntry {
  uint8_t index = 0;
  uint16_t width = 0, height = 0;
  uint8_t primary = 0;
  bool operator==(const DisplayEntry&) const = default;
};
struct DisplayList {                                                                    // 8
  uint8_t current = 0;
  std::vector<DisplayEntry> entries;  // at most 255 are encoded
  bool operator==(const DisplayList&) const = default;
};
struct AgentIdentity {                                                                  // 9
  uint32_t channel = 0;
  std::string agent_id;
  std::string controller;
  bool operator==(const AgentIdentity&) const = default;
};
struct ControlOp10 {
  bool value = false;
  bool operator==(const ControlOp10&) const = default;
};
struct SessionEnd { bool operator==(const SessionEnd&) const = default; };              // 11
struct SetAudio {                                                                       // 12
  bool enabled = false;
  bool operator==(const SetAudio&) const = default;
};
struct ControlOp13 {
  bool value = false;
  bool operator==(const ControlOp13&) const = default;
};
struct ControlOp14 {
  bool flag = false;
  std::string text;
  bool operator==(const ControlOp14&) const = default;
};
struct ControlOp15 {
  uint16_t value = 0;
  bool operator==(const ControlOp15&) const = default;
};
struct ControlOp16 {
  uint8_t kind = 0;
  uint16_t first = 0, second = 0;
  Bytes data;
  bool operator==(const ControlOp16&) const = default;
};
// Opcode 17 opens every session with the value 3.
struct ControlOp17 {
  uint8_t value = 0;
  bool operator==(const ControlOp17&) const = default;
};
struct ControlOp18 {
  bool first = false, second = false;
  bool operator==(const ControlOp18&) const = default;
};
struct ControlOp19 {
  uint8_t value = 0;
  bool operator==(const ControlOp19&) const = default;
};
struct ControlOp20 {
  bool value = false;
  bool operator==(const ControlOp20&) const = default;
};
struct ControlOp21 {
  uint8_t first = 0, second = 0;
  bool operator==(const ControlOp21&) const = default;
};
struct ControlOp22 { bool operator==(const ControlOp22&) const = default; };
struct ControlOp23 { bool operator==(const ControlOp23&) const = default; };
struct ControlOp24 {
  std::string first;   // at most 260 bytes on the wire
  std::string second;  // at most 200 bytes on the wire
  bool operator==(const ControlOp24&) const = default;
};

using ControlMsg =
    std::variant<RequestKeyFrame, SetBitrate, SetFrameRate, ControlOp3, ControlOp4, ControlOp5,
                 ControlOp6, ListDisplays, DisplayList, AgentIdentity, ControlOp10, SessionEnd,
                 SetAudio, ControlOp13, ControlOp14, ControlOp15, ControlOp16, ControlOp17,
                 ControlOp18, ControlOp19, ControlOp20, ControlOp21, ControlOp22, ControlOp23,
                 ControlOp24>;

inline constexpr uint8_t kMaxControlOpcode = 24;
inline constexpr uint16_t kOp24FirstTextMax = 260;
inline constexpr uint16_t kOp24SecondTextMax = 200;

inline uint8_t control_opcode(const ControlMsg& m) { return static_cast<uint8_t>(m.index()); }

// The message both roads send once when a session opens: 0x11 0x03.
inline ControlMsg opening_control_message() { return ControlOp17{3}; }

// Opcode byte and the fields in order, with the text caps applied.
Bytes encode_control_message(const ControlMsg& message);

// Nothing for an empty message, an opcode above 24 or a payload the opcode's
// layout does not accept. Bytes after the last field are ignored.
std::optional<ControlMsg> decode_control_message(ByteView message);

}  // namespace drovane::protocol

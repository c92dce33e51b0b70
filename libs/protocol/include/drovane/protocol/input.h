#pragma once
// Messages of the input channel: a type byte, then big-endian fields. Bytes
// beyond the fields are ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace drovane::protocol {

inline constexpr std::uint32_t kMaxTypeTextBytes = 65536;

struct MouseMove {
  float x = 0, y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
  float x = 0, y = 0;
  std::uint8_t button = 0;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  float x = 0, y = 0;
  std::uint8_t button = 0;
  bool operator==(const MouseUp&) const = default;
};
struct Scroll {
  std::int32_t lines = 0;
  bool operator==(const Scroll&) const = default;
};
struct KeyDown {
  std::uint16_t vk = 0;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::uint16_t vk = 0;
  bool operator==(const KeyUp&) const = default;
};
struct TypeText {
  std::string utf8;  // not yet checked for valid UTF-8
  bool operator==(const TypeText&) const = default;
};
struct MouseButtonEvent {
  std::uint8_t button = 0;
  bool down = false;
  bool operator==(const MouseButtonEvent&) const = default;
};

using InputEvent = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp, TypeText, MouseButtonEvent>;

// Nothing for a message to ignore: empty, shorter than its type's minimum,
// button above 2, state above 1, type 6 or above 8, text longer than 65536
// bytes, or a coordinate that is not a number.
std::optional<InputEvent> decode_input_event(std::span<const std::uint8_t> msg);

// Encoders: the agent's side (the test agent, tests).
std::string encode_mouse_move(float x, float y);
std::string encode_mouse_down(float x, float y, std::uint8_t button);
std::string encode_mouse_up(float x, float y, std::uint8_t button);
std::string encode_scroll(std::int32_t lines);
std::string encode_key_down(std::uint16_t vk);
std::string encode_key_up(std::uint16_t vk);
std::string encode_type_text(std::string_view utf8);
std::string encode_mouse_button(std::uint8_t button, bool down);

}  // namespace drovane::protocol

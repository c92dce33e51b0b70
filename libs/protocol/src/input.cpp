/*
 * Decodes and encodes input events. Each message is a one-byte event type followed by fixed
 * big-endian fields. Floats travel as their IEEE bit pattern inside a big-endian u32. The decoder
 * checks each type's length before any load, and returns nullopt for unknown types, short
 * messages, out-of-range button or state bytes, and NaN coordinates. The encoders build
 * std::string values in the same layouts and do not validate their arguments.
 */
#include "drovane/protocol/input.h"

#include <bit>
#include <cmath>

#include "drovane/base/byte_order.h"

namespace drovane::protocol {

namespace {

using base::load_be;
// Reinterprets the loaded bits; no numeric conversion happens.
float bef32(const std::uint8_t* p) { return std::bit_cast<float>(load_be<std::uint32_t>(p)); }
void putf(std::string& s, float v) { base::append_be(s, std::bit_cast<std::uint32_t>(v)); }

std::string point_msg(std::uint8_t type, float x, float y) {
  std::string s(1, static_cast<char>(type));
  putf(s, x);
  putf(s, y);
  return s;
}

}  // namespace

std::optional<InputEvent> decode_input_event(std::span<const std::uint8_t> m) {
  if (m.empty()) return std::nullopt;
  const std::uint8_t* p = m.data();
  const std::size_t n = m.size();
  // A NaN coordinate has no place on the display; the event is dropped
  // rather than clamped to an arbitrary edge.
  auto point_ok = [](float x, float y) { return !std::isnan(x) && !std::isnan(y); };
  switch (p[0]) {
    case 0: {
      // One type byte plus two four-byte floats makes nine bytes.
      if (n < 9) return std::nullopt;
      MouseMove e{bef32(p + 1), bef32(p + 5)};
      if (!point_ok(e.x, e.y)) return std::nullopt;
      return e;
    }
    case 1:
    case 2: {
      // The button byte sits at offset 9, after both floats, and must be 0, 1 or 2.
      if (n < 10 || p[9] > 2) return std::nullopt;
      float x = bef32(p + 1), y = bef32(p + 5);
      if (!point_ok(x, y)) return std::nullopt;
      if (p[0] == 1) return MouseDown{x, y, p[9]};
      return MouseUp{x, y, p[9]};
    }
    case 3:
      if (n < 5) return std::nullopt;
      // The unsigned-to-signed cast restores negatives, so 0xFFFFFFFF reads as -1.
      return Scroll{static_cast<std::int32_t>(load_be<std::uint32_t>(p + 1))};
    case 4:
      if (n < 3) return std::nullopt;
      return KeyDown{load_be<std::uint16_t>(p + 1)};
    case 5:
      if (n < 3) return std::nullopt;
      return KeyUp{load_be<std::uint16_t>(p + 1)};
    case 7: {
      if (n < 5) return std::nullopt;
      std::uint32_t len = load_be<std::uint32_t>(p + 1);
      // Testing `n - 5 < len` instead of `5 + len > n` means no sum can wrap. Texts longer than
      // kMaxTypeTextBytes are refused without any UTF-8 check.
      if (len > kMaxTypeTextBytes || n - 5 < len) return std::nullopt;
      return TypeText{std::string(reinterpret_cast<const char*>(p + 5), len)};
    }
    case 8:
      // The button byte must be 0 to 2, and the state byte must be 0 (up) or 1 (down).
      if (n < 3 || p[1] > 2 || p[2] > 1) return std::nullopt;
      return MouseButtonEvent{p[1], p[2] == 1};
    default:
      return std::nullopt;
  }
}

std::string encode_mouse_move(float x, float y) { return point_msg(0, x, y); }

// The button byte is written unchecked; a value above 2 produces a message the decoder refuses.
std::string encode_mouse_down(float x, float y, std::uint8_t button) {
  std::string s = point_msg(1, x, y);
  s.push_back(static_cast<char>(button));
  return s;
}

std::string encode_mouse_up(float x, float y, std::uint8_t button) {
  std::string s = point_msg(2, x, y);
  s.push_back(static_cast<char>(button));
  return s;
}

std::string encode_scroll(std::int32_t lines) {
  std::string s(1, '\x03');
  // The cast to unsigned keeps the bit pattern, so negative counts round-trip.
  base::append_be(s, static_cast<std::uint32_t>(lines));
  return s;
}

std::string encode_key_down(std::uint16_t vk) {
  std::string s(1, '\x04');
  base::append_be(s, vk);
  return s;
}

std::string encode_key_up(std::uint16_t vk) {
  std::string s(1, '\x05');
  base::append_be(s, vk);
  return s;
}

std::string encode_type_text(std::string_view utf8) {
  std::string s(1, '\x07');
  // Writes any size, but the decoder refuses text above kMaxTypeTextBytes.
  base::append_be(s, static_cast<std::uint32_t>(utf8.size()));
  s.append(utf8);
  return s;
}

std::string encode_mouse_button(std::uint8_t button, bool down) {
  std::string s(1, '\x08');
  s.push_back(static_cast<char>(button));
  s.push_back(down ? '\x01' : '\x00');
  return s;
}

}  // namespace drovane::protocol

/*
 * Checks the input event codec. Each event is a type byte followed by big-endian fields, with
 * floats sent as their IEEE-754 bit patterns. Decode gives nothing for unknown types, short
 * messages, mouse buttons above 2, button states other than 0 and 1, NaN coordinates and texts
 * over 65536 bytes. It ignores trailing bytes and passes infinite or out-of-range coordinates
 * through. The last test spells out the wire bytes by hand, so the encoders and the decoder are
 * both held to one fixed form.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "drovane/protocol/input.h"

using namespace drovane::protocol;

namespace {

// Reinterprets the string's characters as bytes without copying, so tests can build messages as
// std::string.
std::optional<InputEvent> decode(const std::string& s) {
  return decode_input_event(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace

TEST(InputDecode, EachTypeAtItsMinimumLengthAndOneShort) {
  struct Case {
    const char* name;
    std::string msg;
    InputEvent expected;
  };
  const std::vector<Case> cases = {
      {"move", encode_mouse_move(0.25f, 0.75f), MouseMove{0.25f, 0.75f}},
      {"down", encode_mouse_down(0.5f, 0.5f, 1), MouseDown{0.5f, 0.5f, 1}},
      {"up", encode_mouse_up(1.0f, 0.0f, 2), MouseUp{1.0f, 0.0f, 2}},
      {"scroll", encode_scroll(-2), Scroll{-2}},
      {"keydown", encode_key_down(0x41), KeyDown{0x41}},
      {"keyup", encode_key_up(0xA3), KeyUp{0xA3}},
      {"text", encode_type_text("hi"), TypeText{"hi"}},
      {"button", encode_mouse_button(2, true), MouseButtonEvent{2, true}},
  };
  // Move is 1 + 4 + 4 bytes; down and up add a button byte; scroll is 1 + 4; keys are 1 + 2; text
  // is 1, a u32 length and "hi"; button is 1 + 2.
  const std::size_t minimum[] = {9, 10, 10, 5, 3, 3, 7, 3};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(cases[i].msg.size(), minimum[i]);
    auto ev = decode(cases[i].msg);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, cases[i].expected);
    // Trailing bytes are ignored.
    EXPECT_EQ(decode(cases[i].msg + "xyz"), ev);
    // One byte short is ignored.
    EXPECT_FALSE(decode(cases[i].msg.substr(0, minimum[i] - 1)));
  }
}

TEST(InputDecode, FieldsAreBigEndian) {
  // 0x3F800000 = 1.0f, 0x3F000000 = 0.5f
  auto ev = decode(bytes({0, 0x3F, 0x80, 0, 0, 0x3F, 0, 0, 0}));
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<MouseMove>(*ev), (MouseMove{1.0f, 0.5f}));
  EXPECT_EQ(std::get<Scroll>(*decode(bytes({3, 0xFF, 0xFF, 0xFF, 0xFE}))).lines, -2);
  // 0x80000000 decodes to INT32_MIN, so lines is read as a signed two's-complement value.
  EXPECT_EQ(std::get<Scroll>(*decode(bytes({3, 0x80, 0, 0, 0}))).lines, std::numeric_limits<std::int32_t>::min());
  // The virtual key is a big-endian u16: 01 02 gives 0x0102.
  EXPECT_EQ(std::get<KeyDown>(*decode(bytes({4, 0x01, 0x02}))).vk, 0x0102);
}

TEST(InputDecode, BadValuesAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"type 6", bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"type 9", bytes({9, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"type 255", bytes({255, 0, 0})},
      {"down button 3", encode_mouse_down(0.5f, 0.5f, 3)},
      {"up button 255", encode_mouse_up(0.5f, 0.5f, 255)},
      {"button 3", encode_mouse_button(3, true)},
      {"state 2", bytes({8, 0, 2})},
      {"move NaN x", encode_mouse_move(nan, 0.5f)},
      {"move NaN y", encode_mouse_move(0.5f, nan)},
      {"down NaN", encode_mouse_down(nan, nan, 0)},
      {"up NaN", encode_mouse_up(0.1f, nan, 0)},
      {"text over 65536", encode_type_text(std::string(65537, 'a'))},
      {"text shorter than its length", encode_type_text("abcd").substr(0, 8)},
      {"text length only", bytes({7, 0, 0, 0})},
  };
  // Types 6 and 9 and above are unknown; buttons 3 and up and state 2 are out of range; "text
  // length only" holds 3 length bytes, one short of the u32.
  for (const auto& [name, msg] : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode(msg));
  }
}

TEST(InputDecode, EdgeValuesThatAreAccepted) {
  // The text limit itself is allowed; an empty text too.
  auto big = decode(encode_type_text(std::string(65536, 'a')));
  ASSERT_TRUE(big);
  // 65536 bytes is the largest accepted text; one more byte is refused.
  EXPECT_EQ(std::get<TypeText>(*big).utf8.size(), 65536u);
  EXPECT_TRUE(decode(encode_type_text("")));
  // Out-of-range and infinite coordinates are kept; mapping clamps them.
  auto inf = decode(encode_mouse_move(std::numeric_limits<float>::infinity(), -3.0f));
  ASSERT_TRUE(inf);
  // Infinity survives decoding unchanged.
  EXPECT_TRUE(std::isinf(std::get<MouseMove>(*inf).x));
  // State byte 0 decodes as released.
  EXPECT_EQ(std::get<MouseButtonEvent>(*decode(bytes({8, 1, 0}))), (MouseButtonEvent{1, false}));
}

// The wire form written out byte by byte, apart from the codec: what the
// agent's encoders send and the target reads back.
TEST(InputWire, EncodersWriteTheseBytes) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string wire;
    InputEvent event;
  };
  const std::vector<Case> cases = {
      {"move", encode_mouse_move(0.25f, 0.75f), bytes({0, 0x3E, 0x80, 0, 0, 0x3F, 0x40, 0, 0}),
       MouseMove{0.25f, 0.75f}},
      {"down", encode_mouse_down(0.5f, 1.0f, 1), bytes({1, 0x3F, 0, 0, 0, 0x3F, 0x80, 0, 0, 1}),
       MouseDown{0.5f, 1.0f, 1}},
      {"up", encode_mouse_up(-3.0f, 0.0f, 2), bytes({2, 0xC0, 0x40, 0, 0, 0, 0, 0, 0, 2}), MouseUp{-3.0f, 0.0f, 2}},
      {"scroll down", encode_scroll(-2), bytes({3, 0xFF, 0xFF, 0xFF, 0xFE}), Scroll{-2}},
      {"scroll up", encode_scroll(300), bytes({3, 0, 0, 0x01, 0x2C}), Scroll{300}},
      {"key down", encode_key_down(0x0102), bytes({4, 0x01, 0x02}), KeyDown{0x0102}},
      {"key up", encode_key_up(0xA3), bytes({5, 0, 0xA3}), KeyUp{0xA3}},
      {"text", encode_type_text("가a"), bytes({7, 0, 0, 0, 4, 0xEA, 0xB0, 0x80, 0x61}), TypeText{"가a"}},
      {"empty text", encode_type_text(""), bytes({7, 0, 0, 0, 0}), TypeText{""}},
      {"button down", encode_mouse_button(2, true), bytes({8, 2, 1}), MouseButtonEvent{2, true}},
      {"button up", encode_mouse_button(0, false), bytes({8, 0, 0}), MouseButtonEvent{0, false}},
  };
  // 0.25f is 0x3E800000, 0.75f is 0x3F400000 and -3.0f is 0xC0400000; 300 is 0x012C; "가a" is EA B0
  // 80 61, so its length is 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.wire);
    auto ev = decode(c.wire);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, c.event);
  }
}

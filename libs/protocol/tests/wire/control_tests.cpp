/*
 * Pins the control channel's byte layouts and its decoder's edges. Each message type is a variant
 * alternative whose opcode is its index, 0 to 24. Encode writes the opcode and then big-endian
 * fields. Decode gives nothing for short or unknown messages and ignores trailing bytes. Some
 * fields are capped on encode: display entries at 255, opcode 24 texts at 260 and 200 bytes, and
 * identity texts at 65535. Decode refuses opcode 24 texts over their caps, so decoding and
 * re-encoding stays stable.
 */
#include <gtest/gtest.h>

#include "drovane/protocol/control.h"

using namespace drovane::protocol;

namespace {
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
}  // namespace

TEST(ControlEncode, OpeningMessageIs0x11_0x03) {
  // 0x11 is opcode 17, the SessionOpening position, followed by its one payload byte, 3.
  EXPECT_EQ(encode_control_message(opening_control_message()), B({0x11, 0x03}));
}

TEST(ControlEncode, Layouts) {
  EXPECT_EQ(encode_control_message(RequestKeyFrame{}), B({0}));
  // 3000000 is 0x002DC6C0, written as four big-endian bytes after opcode 1.
  EXPECT_EQ(encode_control_message(SetBitrate{3000000}), B({1, 0x00, 0x2D, 0xC6, 0xC0}));
  EXPECT_EQ(encode_control_message(SetFrameRate{30}), B({2, 0, 30}));
  EXPECT_EQ(encode_control_message(SessionEnd{}), B({11}));
  EXPECT_EQ(encode_control_message(SetAudio{true}), B({12, 1}));
  // After opcode 8 come a byte, a one-byte count and 6 bytes per entry: an index byte, u16 width
  // 0x0780 (1920), u16 height 0x0438 (1080) and a flag byte.
  EXPECT_EQ(encode_control_message(DisplayList{0, {{0, 1920, 1080, 1}}}), B({8, 0, 1, 0, 0x07, 0x80, 0x04, 0x38, 1}));
  // A u32 followed by two u16-length texts; "홍" takes three UTF-8 bytes.
  EXPECT_EQ(encode_control_message(AgentIdentity{7, "ag", "홍"}),
            B({9, 0, 0, 0, 7, 0, 2, 'a', 'g', 0, 3, 0xED, 0x99, 0x8D}));
  // A byte, two u16 fields, then u32-length data.
  EXPECT_EQ(encode_control_message(Ignored16{1, 2, 3, B({9, 9})}), B({16, 1, 0, 2, 0, 3, 0, 0, 0, 2, 9, 9}));
}

TEST(ControlEncode, DisplayListCappedAt255Entries) {
  DisplayList list;
  for (int i = 0; i < 300; ++i) list.entries.push_back({static_cast<uint8_t>(i), 100, 200, 0});
  Bytes out = encode_control_message(list);
  // 300 entries are cut to 255: 3 leading bytes plus 255 × 6 = 1533.
  ASSERT_EQ(out.size(), 3u + 255u * 6u);
  EXPECT_EQ(out[2], 255);
  auto back = decode_control_message(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<DisplayList>(*back).entries.size(), 255u);
}

TEST(ControlEncode, TextCaps) {
  // Opcode 24: 300 bytes of 3-byte characters are cut to 258 (never splitting one).
  std::string first;
  while (first.size() < 300) first += "한";
  Bytes out = encode_control_message(Ignored24{first, "x"});
  // This is the u16 length after the opcode. The text is 300 bytes of 3-byte characters, and the
  // 260 cap falls inside a character, so 86 whole characters (258 bytes) remain.
  size_t len = (size_t{out[1]} << 8) | out[2];
  EXPECT_LE(len, 260u);
  EXPECT_EQ(len, 258u);
  auto back = decode_control_message(out);
  ASSERT_TRUE(back);
  const auto& m = std::get<Ignored24>(*back);
  EXPECT_EQ(m.first, first.substr(0, 258));
  EXPECT_EQ(m.second, "x");

  std::string second(300, 'b');
  Bytes out2 = encode_control_message(Ignored24{"a", second});
  // This text is ASCII, so it is cut exactly at its 200-byte cap.
  EXPECT_EQ(std::get<Ignored24>(*decode_control_message(out2)).second.size(), 200u);

  // AgentIdentity texts are cut at 65535 bytes.
  std::string big(70000, 'z');
  Bytes out3 = encode_control_message(AgentIdentity{1, big, ""});
  // Bytes 5 and 6 follow the opcode and the u32 and hold the first text's length: 0xFFFF, or
  // 65535.
  EXPECT_EQ(out3[5], 0xFF);
  EXPECT_EQ(out3[6], 0xFF);
  auto id = std::get<AgentIdentity>(*decode_control_message(out3));
  EXPECT_EQ(id.agent_id.size(), 65535u);
}

TEST(ControlDecode, EveryOpcodeRoundTrips) {
  std::vector<ControlMsg> all = {RequestKeyFrame{},
                                 SetBitrate{123456},
                                 SetFrameRate{45},
                                 Ignored3{1, 2},
                                 Ignored4{3, 4, 5, 6},
                                 Ignored5{},
                                 Ignored6{7},
                                 ListDisplays{},
                                 DisplayList{1, {{0, 800, 600, 1}, {1, 1024, 768, 0}}},
                                 AgentIdentity{3, "id", "name"},
                                 Ignored10{true},
                                 SessionEnd{},
                                 SetAudio{false},
                                 Ignored13{true},
                                 Ignored14{true, "t"},
                                 Ignored15{9},
                                 Ignored16{1, 2, 3, B({4, 5})},
                                 SessionOpening{3},
                                 Ignored18{true, false},
                                 Ignored19{8},
                                 Ignored20{true},
                                 Ignored21{1, 2},
                                 Ignored22{},
                                 Ignored23{},
                                 Ignored24{"a", "b"}};
  ASSERT_EQ(all.size(), 25u);
  for (size_t i = 0; i < all.size(); ++i) {
    Bytes enc = encode_control_message(all[i]);
    // The list is in opcode order, so each encoding starts with its index.
    EXPECT_EQ(enc[0], i);
    auto dec = decode_control_message(enc);
    ASSERT_TRUE(dec) << "opcode " << i;
    EXPECT_EQ(*dec, all[i]) << "opcode " << i;
    // trailing bytes are ignored
    enc.push_back(0x5A);
    auto dec2 = decode_control_message(enc);
    ASSERT_TRUE(dec2) << "opcode " << i;
    EXPECT_EQ(*dec2, all[i]) << "opcode " << i;
  }
}

// What the decoder accepts at the edges of each layout.
TEST(ControlDecode, EdgeCaseTable) {
  struct Case {
    const char* what;
    Bytes message;
    // An empty expectation means the decoder must refuse the message.
    std::optional<ControlMsg> expected;  // nothing = dropped
  } cases[] = {
      {"empty", B({}), std::nullopt},
      {"opcode 25", B({25}), std::nullopt},
      {"opcode 255", B({255, 1, 2, 3}), std::nullopt},
      {"SetBitrate 3 bytes", B({1, 0, 0, 1}), std::nullopt},
      {"SetBitrate 4 bytes", B({1, 0, 0, 1, 0}), SetBitrate{256}},
      {"SetFrameRate 1 byte", B({2, 5}), std::nullopt},
      {"op3 3 bytes", B({3, 0, 1, 0}), std::nullopt},
      {"op4 5 bytes, last byte reads 0", B({4, 0, 1, 0, 2, 9}), Ignored4{1, 2, 9, 0}},
      {"op4 4 bytes", B({4, 0, 1, 0, 2}), std::nullopt},
      {"op6 empty", B({6}), std::nullopt},
      {"DisplayList 1 byte", B({8, 0}), std::nullopt},
      {"DisplayList zero entries", B({8, 0, 0}), DisplayList{0, {}}},
      {"DisplayList 2 announced, 1 complete", B({8, 0, 2, 0, 0, 1, 0, 1, 1}), std::nullopt},
      {"DisplayList entry one byte short", B({8, 0, 1, 0, 0, 1, 0, 1}), std::nullopt},
      {"AgentIdentity 3 bytes", B({9, 0, 0, 1}), std::nullopt},
      {"AgentIdentity channel only", B({9, 0, 0, 0, 5}), AgentIdentity{5, "", ""}},
      {"AgentIdentity controller overlong", B({9, 0, 0, 0, 5, 0, 1, 'a', 0, 9, 'b'}), AgentIdentity{5, "a", ""}},
      {"AgentIdentity id overlong hides controller", B({9, 0, 0, 0, 5, 0, 9, 'a', 0, 1, 'b'}),
       AgentIdentity{5, "", ""}},
      {"AgentIdentity one length byte", B({9, 0, 0, 0, 5, 0}), AgentIdentity{5, "", ""}},
      {"op10 empty", B({10}), std::nullopt},
      {"SetAudio empty", B({12}), std::nullopt},
      {"SetAudio any non-zero is true", B({12, 0x80}), SetAudio{true}},
      {"op14 flag only", B({14, 1}), Ignored14{true, ""}},
      {"op14 short text", B({14, 0, 0, 4, 'a'}), Ignored14{false, ""}},
      {"op14 empty", B({14}), std::nullopt},
      {"op15 1 byte", B({15, 1}), std::nullopt},
      {"op16 8 bytes", B({16, 1, 0, 2, 0, 3, 0, 0, 0}), std::nullopt},
      {"op16 data short", B({16, 1, 0, 2, 0, 3, 0, 0, 0, 2, 7}), std::nullopt},
      {"op16 9+0", B({16, 1, 0, 2, 0, 3, 0, 0, 0, 0}), Ignored16{1, 2, 3, {}}},
      {"op17 empty", B({17}), std::nullopt},
      {"op18 one byte, second false", B({18, 1}), Ignored18{true, false}},
      {"op18 empty", B({18}), std::nullopt},
      {"op21 1 byte", B({21, 1}), std::nullopt},
      {"op24 first complete, second missing", B({24, 0, 1, 'a'}), std::nullopt},
      {"op24 second short", B({24, 0, 1, 'a', 0, 3, 'b'}), std::nullopt},
      {"op24 complete", B({24, 0, 1, 'a', 0, 0}), Ignored24{"a", ""}},
      {"op24 empty", B({24}), std::nullopt},
  };
  // Note the lenient fields in this table. Opcode 4's last byte defaults to 0 when missing.
  // AgentIdentity texts whose declared length runs past the end read as empty, and because the
  // reader still moves to the declared end, a following text reads as missing too. Opcode 24 texts
  // stay strict.
  for (const auto& k : cases) {
    auto got = decode_control_message(k.message);
    EXPECT_EQ(got.has_value(), k.expected.has_value()) << k.what;
    if (got && k.expected) {
      EXPECT_EQ(*got, *k.expected) << k.what;
    }
  }
}

// The texts of opcode 24 are capped on the wire (260 and 200 bytes): a longer
// text is refused, so whatever decodes also re-encodes unchanged.
TEST(ControlDecode, Op24TextsOverTheirCapsAreRefused) {
  // Builds an opcode 24 message with two u16-length texts of the given sizes, filled with 'a' and
  // 'b'.
  auto op24 = [](size_t first, size_t second) {
    Bytes m{24};
    write_u16_be(m, uint16_t(first));
    m.insert(m.end(), first, 'a');
    write_u16_be(m, uint16_t(second));
    m.insert(m.end(), second, 'b');
    return m;
  };
  struct Case {
    const char* what;
    size_t first, second;
    bool accepted;
  } cases[] = {
      {"both at their caps", 260, 200, true},
      {"first one over", 261, 0, false},
      {"second one over", 0, 201, false},
      {"first far over (found by fuzzing)", 600, 5, false},
  };
  for (const auto& k : cases) {
    auto got = decode_control_message(op24(k.first, k.second));
    // Lengths 260 and 200 decode. 261 or 201 are refused even though every declared byte is
    // present.
    ASSERT_EQ(got.has_value(), k.accepted) << k.what;
    if (got) {
      // Encoding an accepted message must not cut it further, so decoding the re-encoding gives
      // the same message.
      EXPECT_EQ(decode_control_message(encode_control_message(*got)), got) << k.what;
    }
  }
}

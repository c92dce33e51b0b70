/*
 * Exercises the shared wire helpers: channel labels, one-byte tag framing, big-endian readers on a
 * ReadCursor, and length-prefixed readers and writers. A reader that fails leaves the cursor
 * position unchanged, so the caller still sees where the field began. The u16-length string reader
 * comes in a strict and a lenient form, and the capped writer trims text only at a UTF-8 character
 * boundary.
 */
#include <gtest/gtest.h>

#include "drovane/protocol/codec.h"

using namespace drovane::protocol;

namespace {
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
}  // namespace

// Channels 0 and 2 both map to "video"; 8 is past the table and gives an empty label.
TEST(ChannelTable, LabelsAndFraming) {
  EXPECT_EQ(channel_label(0), "video");
  EXPECT_EQ(channel_label(2), "video");
  EXPECT_EQ(channel_label(1), "input");
  EXPECT_EQ(channel_label(3), "control");
  EXPECT_EQ(channel_label(4), "chat");
  EXPECT_EQ(channel_label(5), "file");
  EXPECT_EQ(channel_label(6), "clip");
  EXPECT_EQ(channel_label(7), "audio");
  EXPECT_EQ(channel_label(8), "");

  EXPECT_EQ(frame_tagged_payload(3, {}), B({3}));
  Bytes p = B({0xAA, 0xBB});
  Bytes f = frame_tagged_payload(6, p);
  EXPECT_EQ(f, B({6, 0xAA, 0xBB}));
  // The framed buffer holds at least the tag plus the payload, 3 bytes here.
  EXPECT_GE(f.capacity(), 3u);
}

TEST(Readers, U32NeedsFourBytesAndLeavesPositionOnFailure) {
  Bytes three = B({1, 2, 3});
  ReadCursor c(three);
  EXPECT_FALSE(read_u32_be(c));
  EXPECT_EQ(c.pos, 0u);

  Bytes four = B({0x12, 0x34, 0x56, 0x78});
  ReadCursor d(four);
  EXPECT_EQ(read_u32_be(d), 0x12345678u);
  EXPECT_EQ(d.pos, 4u);
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_FALSE(read_u8(d));
}

TEST(Readers, U64AndU16BigEndian) {
  Bytes b = B({1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD});
  ReadCursor c(b);
  EXPECT_EQ(read_u64_be(c), 0x0102030405060708ull);
  EXPECT_EQ(read_u16_be(c), 0xABCD);
  // first(7) is one byte short of a u64, so the read fails and pos stays 0.
  ReadCursor short7(ByteView(b).first(7));
  EXPECT_FALSE(read_u64_be(short7));
  EXPECT_EQ(short7.pos, 0u);
}

TEST(Readers, U32LenSliceAndString) {
  Bytes empty = B({0, 0, 0, 0});
  ReadCursor c(empty);
  auto s = read_u32len_string(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "");
  EXPECT_EQ(c.pos, 4u);

  // 0xC3 starts a two-byte UTF-8 sequence but 0x28 is no continuation byte, so the string is
  // refused.
  Bytes bad = B({0, 0, 0, 2, 0xC3, 0x28});
  ReadCursor d(bad);
  EXPECT_FALSE(read_u32len_string(d));

  Bytes shortb = B({0, 0, 0, 5, 'a', 'b'});
  ReadCursor e(shortb);
  EXPECT_FALSE(read_u32len_slice(e));

  // A huge declared length must not read past the slice (or wrap).
  Bytes huge = B({0xFF, 0xFF, 0xFF, 0xFF, 'a'});
  ReadCursor h(huge);
  EXPECT_FALSE(read_u32len_slice(h));

  Bytes ok = B({0, 0, 0, 2, 'h', 'i', 9});
  ReadCursor f(ok);
  // The slice takes exactly the declared 2 bytes and leaves the cursor on the 9.
  EXPECT_EQ(read_u32len_slice(f), B({'h', 'i'}));
  EXPECT_EQ(read_u8(f), 9);
}

TEST(Readers, U16LenStringStrictAndLenient) {
  // declared 5, only 2 present
  Bytes b = B({0, 5, 'a', 'b'});
  size_t pos = 0;
  EXPECT_FALSE(read_u16len_string(b, pos));
  EXPECT_EQ(pos, 0u);

  pos = 0;
  // The lenient form gives an empty text and still moves pos to the declared end, 2 + 5 = 7, past
  // the 4 bytes present, so the next read finds nothing.
  EXPECT_EQ(read_u16len_string_lenient(b, pos), "");
  EXPECT_EQ(pos, 7u);  // declared end: a following field reads as missing
  EXPECT_EQ(read_u16len_string_lenient(b, pos), "");
  EXPECT_EQ(pos, 7u);

  Bytes one = B({0});
  pos = 0;
  // One byte cannot hold the u16 length, so nothing is consumed.
  EXPECT_EQ(read_u16len_string_lenient(one, pos), "");
  EXPECT_EQ(pos, 0u);

  // Invalid UTF-8 is decoded leniently.
  Bytes inv = B({0, 3, 'a', 0xFF, 'b'});
  pos = 0;
  // The strict form rejects short input but not bad bytes: 0xFF becomes U+FFFD (EF BF BD).
  EXPECT_EQ(read_u16len_string(inv, pos),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(pos, 5u);
}

TEST(Writers, BigEndianAndLengthPrefixed) {
  Bytes out;
  write_u32_be(out, 0x01020304);
  write_u64_be(out, 0x1122334455667788ull);
  write_u32len_bytes(out, std::string_view("ok"));
  EXPECT_EQ(out, B({1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 2, 'o', 'k'}));
}

TEST(Writers, U16LenStringCappedAtCharacterBoundary) {
  const std::string three = "가나다";  // three 3-byte characters
  ASSERT_EQ(three.size(), 9u);
  struct Case {
    std::string text;
    uint16_t max;
    Bytes expected;
  } cases[] = {
      {three, 4, B({0, 3, 0xEA, 0xB0, 0x80})}, {three, 2, B({0, 0})}, {"abcd", 4, B({0, 4, 'a', 'b', 'c', 'd'})},
      {"ab", 4, B({0, 2, 'a', 'b'})},          {"", 4, B({0, 0})},    {"abcdef", 3, B({0, 3, 'a', 'b', 'c'})},
  };
  // With max 4 the 9-byte text keeps one 3-byte character; with max 2 it keeps none and writes
  // length 0; ASCII is cut at exactly max.
  for (const auto& k : cases) {
    Bytes out;
    write_u16len_string_capped(out, k.text, k.max);
    EXPECT_EQ(out, k.expected) << k.text << " max " << k.max;
  }
}

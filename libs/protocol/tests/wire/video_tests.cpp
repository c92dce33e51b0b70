/*
 * Checks the video packet header: a big-endian u32 frame number, a key byte, a u32 millisecond
 * timestamp and one header byte, 10 bytes in all, followed by the access unit unchanged. Parsing
 * needs only those 10 bytes and gives the rest as the access unit.
 */
#include <vector>

#include <gtest/gtest.h>

#include "drovane/protocol/video.h"

using namespace drovane::protocol;

// The channel 0 header written out byte by byte.
TEST(VideoPacket, HeaderBytesAndReadingThemBack) {
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0xAA};
  const auto packet = build_video_packet(0x01020304, au, true, 0xA0B0C0D0, 0x5C);
  const std::vector<uint8_t> wire = {0x01, 0x02, 0x03, 0x04, 0x01, 0xA0, 0xB0, 0xC0,
                                     0xD0, 0x5C, 0,    0,    0,    1,    0x65, 0xAA};
  EXPECT_EQ(packet, wire);
  auto p = parse_video_packet(wire);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frame_number, 0x01020304u);
  EXPECT_TRUE(p->key);
  EXPECT_EQ(p->timestamp_ms, 0xA0B0C0D0u);
  EXPECT_EQ(p->header_byte, 0x5C);
  EXPECT_EQ(std::vector<uint8_t>(p->access_unit.begin(), p->access_unit.end()), au);

  // Not a key picture.
  const auto second = build_video_packet(7, au, false, 40, 0);
  p = parse_video_packet(second);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->key);
  EXPECT_EQ(p->frame_number, 7u);
  // No access unit: the header alone.
  EXPECT_EQ(build_video_packet(7, {}, false, 40, 0), (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 0, 40, 0}));
  // Any non-zero key byte is a key picture.
  std::vector<uint8_t> odd = wire;
  odd[4] = 0x80;
  // Any non-zero key byte means a key picture, so 0x80 counts.
  EXPECT_TRUE(parse_video_packet(odd)->key);
}

TEST(VideoPacket, ShorterThanTheHeaderIsNothing) {
  const std::vector<uint8_t> nine(9, 0);
  // Nine bytes are one short of the header.
  EXPECT_FALSE(parse_video_packet(nine));
  EXPECT_FALSE(parse_video_packet({}));
  const std::vector<uint8_t> ten(10, 0);
  auto p = parse_video_packet(ten);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->access_unit.empty());
}

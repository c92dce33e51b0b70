#include <gtest/gtest.h>

#include "drovane/webrtc/rtp.h"

using namespace drovane::webrtc;

TEST(InitialRtpState, SlicesTheClockReading) {
  struct Case {
    std::uint64_t n;
    std::uint32_t video_ts;
    std::uint16_t video_seq;
    std::uint32_t audio_ts;
    std::uint16_t audio_seq;
  };
  const Case cases[] = {
      {0x0123456789ABCDEFull, 0x01234567, 0xABCD, 0x456789AB, 0xCDEF},
      {0, 0, 0, 0, 0},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF},
      // Bits 0..7 reach only the audio sequence; bits 24..31 only the audio timestamp.
      {0x00000000FF0000FFull, 0x00000000, 0x0000, 0x0000FF00, 0x00FF},
  };
  for (const auto& c : cases) {
    const auto s = slice_initial_rtp_states(c.n);
    EXPECT_EQ(s.video_base_timestamp, c.video_ts) << std::hex << c.n;
    EXPECT_EQ(s.video_sequence, c.video_seq) << std::hex << c.n;
    EXPECT_EQ(s.audio_base_timestamp, c.audio_ts) << std::hex << c.n;
    EXPECT_EQ(s.audio_sequence, c.audio_seq) << std::hex << c.n;
  }
}

TEST(InitialRtpState, ClockBeforeTheEpochReadsZero) {
  using namespace std::chrono;
  EXPECT_EQ(unix_epoch_nanos(system_clock::time_point(-seconds(5))), 0u);
  EXPECT_EQ(unix_epoch_nanos(system_clock::time_point(seconds(2))), 2'000'000'000u);
}

TEST(RtpPacket, FixedHeader) {
  const std::uint8_t payload[] = {0xAA, 0xBB};
  const auto p = build_rtp_packet(true, 0xABCD, 0x01020304, payload);
  const std::vector<std::uint8_t> want = {0x80, 0x80, 0xAB, 0xCD, 1, 2, 3, 4, 0, 0, 0, 0, 0xAA, 0xBB};
  EXPECT_EQ(p, want);
  EXPECT_EQ(build_rtp_packet(false, 1, 2, {})[1], 0x00);
}

namespace {
std::vector<std::uint8_t> nal(std::uint8_t header, std::size_t size) {
  std::vector<std::uint8_t> v(size);
  v[0] = header;
  for (std::size_t i = 1; i < size; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}
void append(std::vector<std::uint8_t>& au, const std::vector<std::uint8_t>& unit, bool four_byte) {
  if (four_byte) au.push_back(0);
  au.insert(au.end(), {0, 0, 1});
  au.insert(au.end(), unit.begin(), unit.end());
}
}  // namespace

TEST(H264Payloader, SmallUnitsGoAloneLargeOnesAsFuA) {
  const auto sps = nal(0x67, 12), pps = nal(0x68, 5), idr = nal(0x65, 3000);
  std::vector<std::uint8_t> au;
  append(au, sps, true);
  append(au, pps, false);
  append(au, idr, true);
  const auto out = H264Payloader().payload(au);
  ASSERT_TRUE(out);
  ASSERT_GE(out->size(), 5u);
  EXPECT_EQ((*out)[0], sps);
  EXPECT_EQ((*out)[1], pps);
  // The IDR unit, rebuilt from its fragments, is the original.
  std::vector<std::uint8_t> rebuilt = {static_cast<std::uint8_t>(((*out)[2][0] & 0xE0) | ((*out)[2][1] & 0x1F))};
  for (std::size_t i = 2; i < out->size(); ++i) {
    const auto& fu = (*out)[i];
    EXPECT_LE(fu.size(), kH264MaxPayload);
    EXPECT_EQ(fu[0] & 0x1F, 28);
    EXPECT_EQ((fu[1] & 0x80) != 0, i == 2) << i;
    EXPECT_EQ((fu[1] & 0x40) != 0, i + 1 == out->size()) << i;
    rebuilt.insert(rebuilt.end(), fu.begin() + 2, fu.end());
  }
  EXPECT_EQ(rebuilt, idr);
  EXPECT_EQ(out->size(), 2u + (3000 - 1 + kH264MaxPayload - 3) / (kH264MaxPayload - 2));
}

TEST(H264Payloader, ExactlyTheLimitStaysWhole) {
  std::vector<std::uint8_t> au;
  append(au, nal(0x41, kH264MaxPayload), false);
  auto out = H264Payloader().payload(au);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].size(), kH264MaxPayload);
  au.clear();
  append(au, nal(0x41, kH264MaxPayload + 1), false);
  out = H264Payloader().payload(au);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);
}

TEST(H264Payloader, NoUnitIsAnError) {
  EXPECT_FALSE(H264Payloader().payload({}));
  const std::vector<std::uint8_t> no_start = {0x65, 1, 2, 3};
  EXPECT_FALSE(H264Payloader().payload(no_start));
  const std::vector<std::uint8_t> only_codes = {0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(H264Payloader().payload(only_codes));
}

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

namespace {
// The units of a STAP-A payload: after the header byte, each a 16-bit size
// and the unit.
std::vector<std::vector<std::uint8_t>> stap_units(const std::vector<std::uint8_t>& p) {
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t at = 1; at + 2 <= p.size();) {
    const std::size_t n = std::size_t(p[at]) << 8 | p[at + 1];
    at += 2;
    if (at + n > p.size()) return {};
    units.emplace_back(p.begin() + std::ptrdiff_t(at), p.begin() + std::ptrdiff_t(at + n));
    at += n;
  }
  return units;
}
}  // namespace

TEST(H264Payloader, SmallUnitsShareAnAggregatePacketLargeOnesAsFuA) {
  const auto sps = nal(0x67, 12), pps = nal(0x68, 5), idr = nal(0x65, 3000);
  std::vector<std::uint8_t> au;
  append(au, sps, true);
  append(au, pps, false);
  append(au, idr, true);
  const auto out = H264Payloader().payload(au);
  ASSERT_TRUE(out);
  ASSERT_GE(out->size(), 4u);
  // SPS and PPS in one STAP-A (NRI the larger of theirs: both 3).
  EXPECT_EQ((*out)[0][0], 0x60 | 24);
  EXPECT_EQ(stap_units((*out)[0]), (std::vector<std::vector<std::uint8_t>>{sps, pps}));
  // The IDR unit, rebuilt from its fragments, is the original.
  std::vector<std::uint8_t> rebuilt = {static_cast<std::uint8_t>(((*out)[1][0] & 0xE0) | ((*out)[1][1] & 0x1F))};
  for (std::size_t i = 1; i < out->size(); ++i) {
    const auto& fu = (*out)[i];
    EXPECT_LE(fu.size(), kH264MaxPayload);
    EXPECT_EQ(fu[0] & 0x1F, 28);
    EXPECT_EQ((fu[1] & 0x80) != 0, i == 1) << i;
    EXPECT_EQ((fu[1] & 0x40) != 0, i + 1 == out->size()) << i;
    rebuilt.insert(rebuilt.end(), fu.begin() + 2, fu.end());
  }
  EXPECT_EQ(rebuilt, idr);
  EXPECT_EQ(out->size(), 1u + (3000 - 1 + kH264MaxPayload - 3) / (kH264MaxPayload - 2));
}

// Units in order, each a header byte and a size; what the packets hold:
// "u<i>" a unit alone, "s<i>,<j>,..." a STAP-A of those units, "f<i>" the
// fragments of a unit.
TEST(H264Payloader, AggregatesWhatFitsInOrder) {
  constexpr std::size_t M = kH264MaxPayload;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::size_t>> units;
    std::vector<std::string> packets;
  } cases[] = {
      {"one slice alone", {{0x41, 300}}, {"u0"}},
      {"four slices of a picture in one", {{0x41, 150}, {0x41, 120}, {0x41, 130}, {0x41, 90}}, {"s0,1,2,3"}},
      // 1 + (2 + 600) + (2 + (M - 605)) = M: exactly full; one byte more splits.
      {"an aggregate exactly full", {{0x41, 600}, {0x41, M - 605}}, {"s0,1"}},
      {"one byte over: two packets", {{0x41, 600}, {0x41, M - 604}}, {"u0", "u1"}},
      {"a third unit starts the next", {{0x41, 500}, {0x41, 500}, {0x41, 500}}, {"s0,1", "u2"}},
      {"a large unit between small ones",
       {{0x67, 10}, {0x68, 4}, {0x65, M + 1}, {0x41, 20}, {0x41, 30}},
       {"s0,1", "f2", "s3,4"}},
      {"a unit that fills a packet alone", {{0x41, 20}, {0x41, M}, {0x41, 20}}, {"u0", "u1", "u2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<std::uint8_t> au;
    for (const auto& [header, size] : c.units) {
      units.push_back(nal(header, size));
      units.back()[1] = static_cast<std::uint8_t>(0x80 + units.size());  // each unit its own
      append(au, units.back(), units.size() % 2 == 0);
    }
    const auto out = H264Payloader().payload(au);
    ASSERT_TRUE(out);
    std::vector<std::string> got;
    for (const auto& p : *out) {
      EXPECT_LE(p.size(), M);
      auto index_of = [&](const std::vector<std::uint8_t>& u) {
        for (std::size_t i = 0; i < units.size(); ++i)
          if (units[i] == u) return std::to_string(i);
        return std::string("?");
      };
      if ((p[0] & 0x1F) == 24) {
        std::string s = "s";
        for (const auto& u : stap_units(p)) s += (s.size() > 1 ? "," : "") + index_of(u);
        got.push_back(s);
      } else if ((p[0] & 0x1F) == 28) {
        // One entry per fragmented unit: its start fragment.
        if (p[1] & 0x80) {
          for (std::size_t i = 0; i < units.size(); ++i)
            if ((units[i][0] & 0x1F) == (p[1] & 0x1F) && units[i].size() > M) got.push_back("f" + std::to_string(i));
        }
      } else {
        got.push_back("u" + index_of(p));
      }
    }
    EXPECT_EQ(got, c.packets);
  }
}

TEST(H264Payloader, AggregateHeaderTakesTheHighestPriorityAndAnyForbiddenBit) {
  std::vector<std::uint8_t> au;
  append(au, nal(0x21, 8), false);  // NRI 1
  append(au, nal(0x41, 8), false);  // NRI 2
  auto out = H264Payloader().payload(au);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0][0], 0x40 | 24);
  au.clear();
  append(au, nal(0x01, 8), false);  // NRI 0
  append(au, nal(0x81, 8), false);  // forbidden bit set
  out = H264Payloader().payload(au);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0][0], 0x80 | 24);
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

TEST(RtpHeader, ReadsRtpAndLeavesRtcpAndOtherBytesAlone) {
  const auto p = build_rtp_packet(true, 0xABCD, 0x01020304, std::vector<std::uint8_t>{1, 2});
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto q = p;
    q[at] = v;
    return q;
  };
  std::vector<std::uint8_t> ssrc = p;
  ssrc[8] = 0xDE, ssrc[9] = 0xAD, ssrc[10] = 0xBE, ssrc[11] = 0xEF;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool rtp;
    bool marker = false;
    std::uint8_t pt = 0;
  } cases[] = {
      {"marker, payload type 0", p, true, true, 0},
      {"payload type 96 with the marker", with(1, 0xE0), true, true, 96},
      {"payload type 102 without", with(1, 102), true, false, 102},
      {"sender report (200)", with(1, 200), false},
      {"receiver report (201)", with(1, 201), false},
      {"the whole RTCP range, 192 and 223", with(1, 192), false},
      {"", with(1, 223), false},
      {"version 0 (STUN)", with(0, 0x00), false},
      {"version 1", with(0, 0x40), false},
      {"DTLS record", with(0, 22), false},
      {"eleven bytes", std::vector<std::uint8_t>(p.begin(), p.begin() + 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = read_rtp_header(c.bytes);
    ASSERT_EQ(h.has_value(), c.rtp);
    if (!h) continue;
    EXPECT_EQ(h->marker, c.marker);
    EXPECT_EQ(h->payload_type, c.pt);
    EXPECT_EQ(h->sequence, 0xABCD);
    EXPECT_EQ(h->timestamp, 0x01020304u);
    EXPECT_EQ(h->ssrc, 0u);
  }
  EXPECT_EQ(read_rtp_header(ssrc)->ssrc, 0xDEADBEEFu);
}

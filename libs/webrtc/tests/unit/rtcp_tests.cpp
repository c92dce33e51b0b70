#include <vector>

#include <gtest/gtest.h>

#include "drovane/webrtc/rtcp.h"

using namespace drovane::webrtc;
using namespace std::chrono_literals;

namespace {
constexpr std::uint32_t kVideo = 0x11223344;
constexpr std::uint32_t kOther = 0x55667788;

void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
// A receiver report with one block per given SSRC.
std::vector<std::uint8_t> rr(std::vector<std::uint32_t> about, std::uint8_t fraction = 26, std::uint32_t lost = 7,
                             std::uint32_t ext_seq = 0x0001ABCD) {
  std::vector<std::uint8_t> v = {static_cast<std::uint8_t>(0x80 | about.size()), 201, 0,
                                 static_cast<std::uint8_t>(1 + 6 * about.size())};
  put32(v, 0xCAFE0001);
  for (auto ssrc : about) {
    put32(v, ssrc);
    v.push_back(fraction);
    v.push_back(static_cast<std::uint8_t>(lost >> 16));
    v.push_back(static_cast<std::uint8_t>(lost >> 8));
    v.push_back(static_cast<std::uint8_t>(lost));
    put32(v, ext_seq);
    put32(v, 0);
    put32(v, 0);
    put32(v, 0);
  }
  return v;
}
std::vector<std::uint8_t> pli(std::uint32_t media) {
  std::vector<std::uint8_t> v = {0x81, 206, 0, 2};
  put32(v, 0xCAFE0001);
  put32(v, media);
  return v;
}
std::vector<std::uint8_t> fir(std::uint32_t target) {
  std::vector<std::uint8_t> v = {0x84, 206, 0, 4};
  put32(v, 0xCAFE0001);
  put32(v, 0);
  put32(v, target);
  put32(v, 0x01000000);
  return v;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
}  // namespace

TEST(RtcpRead, Summaries) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool about_video;
    bool has_report;
    bool picture_loss;
  };
  const Case cases[] = {
      {"report on video", rr({kVideo}), true, true, false},
      {"report without blocks", rr({}), false, false, false},
      {"report on another sender", rr({kOther}), false, false, false},
      {"second block is video", rr({kOther, kVideo}), true, true, false},
      {"pli for video", cat({rr({}), pli(kVideo)}), true, false, true},
      {"pli for another sender", cat({rr({}), pli(kOther)}), false, false, false},
      {"fir for video", cat({rr({kVideo}), fir(kVideo)}), true, true, true},
      {"fir for another sender", fir(kOther), false, false, false},
      {"reduced size pli alone", pli(kVideo), true, false, true},
      {"garbage", {1, 2, 3, 4, 5, 6, 7, 8}, false, false, false},
      {"truncated", {0x81, 201, 0, 7, 0, 0}, false, false, false},
      {"empty", {}, false, false, false},
  };
  for (const auto& c : cases) {
    const auto s = summarize_rtcp_read(c.bytes, kVideo);
    EXPECT_EQ(s.about_video, c.about_video) << c.name;
    EXPECT_EQ(s.report.has_value(), c.has_report) << c.name;
    EXPECT_EQ(s.picture_loss, c.picture_loss) << c.name;
  }
}

TEST(RtcpRead, ReportFieldsAndLastReportWins) {
  auto s = summarize_rtcp_read(rr({kVideo}, 26, 0x000102, 0x0001ABCD), kVideo);
  ASSERT_TRUE(s.report);
  EXPECT_EQ(s.report->extended_highest_sequence, 0x0001ABCDu);
  EXPECT_EQ(s.report->fraction_lost, 26);
  EXPECT_EQ(s.report->cumulative_lost, 0x000102u);
  // Two reports in one read: the later one counts.
  s = summarize_rtcp_read(cat({rr({kVideo}, 1, 1, 100), rr({kVideo}, 2, 2, 200)}), kVideo);
  ASSERT_TRUE(s.report);
  EXPECT_EQ(s.report->extended_highest_sequence, 200u);
  // A negative cumulative loss keeps its 24-bit form.
  s = summarize_rtcp_read(rr({kVideo}, 0, 0xFFFFFF, 5), kVideo);
  ASSERT_TRUE(s.report);
  EXPECT_EQ(s.report->cumulative_lost, 0xFFFFFFu);
}

TEST(PictureLoss, AtMostOncePer400ms) {
  PictureLossGate gate;
  const auto t0 = std::chrono::steady_clock::time_point(10s);
  struct Step {
    std::chrono::milliseconds at;
    bool accepted;
    std::chrono::milliseconds since;
  };
  const Step steps[] = {
      {0ms, true, 0ms},      {100ms, false, 100ms}, {399ms, false, 399ms}, {400ms, true, 0ms},
      {500ms, false, 100ms}, {1000ms, true, 0ms},   {1000ms, false, 0ms},
  };
  for (const auto& s : steps) {
    const auto d = gate.offer(t0 + s.at);
    EXPECT_EQ(d.accepted, s.accepted) << s.at.count();
    if (!s.accepted) {
      EXPECT_EQ(d.since_last_accepted, s.since) << s.at.count();
    }
  }
}

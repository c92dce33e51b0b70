#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/webrtc/stats.h"

using namespace drovane::webrtc;
using namespace std::chrono_literals;

TEST(StatsClock, ElapsedPlusOne) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(elapsed_ms_plus_one(t0, t0), 1u);
  EXPECT_EQ(elapsed_ms_plus_one(t0, t0 + 1500us), 2u);
  EXPECT_EQ(elapsed_ms_plus_one(t0, t0 + 3500ms), 3501u);
  EXPECT_GE(elapsed_ms_plus_one(std::chrono::steady_clock::now()), 1u);
}

TEST(StatsLine, EventAge) {
  EXPECT_EQ(format_event_age(std::nullopt), "없음");
  EXPECT_EQ(format_event_age(3500), "3.5s 전");
  EXPECT_EQ(format_event_age(0), "0.0s 전");
  EXPECT_EQ(format_event_age(49), "0.0s 전");
  EXPECT_EQ(format_event_age(12345), "12.3s 전");
}

namespace {
StatsSnapshot snap(std::uint64_t packets, std::uint64_t rtcp, std::optional<std::uint32_t> report_seq,
                   std::optional<std::uint64_t> rtcp_age = 100) {
  StatsSnapshot s;
  s.packets = packets;
  s.rtcp_count = rtcp;
  s.report_present = report_seq.has_value();
  s.report_sequence = report_seq.value_or(0);
  s.rtcp_age_ms = rtcp_age;
  return s;
}
}  // namespace

TEST(StatsLine, WholeLine) {
  StatsSnapshot a, b;
  a.frames = 10, b.frames = 40;
  a.packets = 100, b.packets = 250;
  a.bytes = 1000, b.bytes = 1000 + 1536;
  a.write_failures = 1, b.write_failures = 4;
  a.rtcp_count = 5, b.rtcp_count = 9;
  a.picture_loss_count = 0, b.picture_loss_count = 2;
  a.agent_messages = 3, b.agent_messages = 10;
  a.report_present = b.report_present = true;
  a.report_sequence = 1000, b.report_sequence = 1140;
  b.fraction_lost = 26;
  b.total_lost = 12;
  b.rtcp_age_ms = 300;
  b.agent_message_age_ms = 3500;
  EXPECT_EQ(format_stats_line(a, b),
            "(webrtc)diag 2s: 송신 30장 150패킷 1KB 실패 3 | 폰 수신보고 +140패킷(손실 10% 누적 12) | "
            "RTCP 4건(마지막 0.3s 전) PLI 2 | 폰→PC 메시지 7건(마지막 3.5s 전)");
}

TEST(StatsLine, EdgeCases) {
  struct Case {
    const char* name;
    StatsSnapshot prev, cur;
    std::string contains;
    bool contains_wanted;
  };
  const Case cases[] = {
      {"never any rtcp", snap(0, 0, std::nullopt, std::nullopt), snap(20, 0, std::nullopt, std::nullopt),
       "RTCP 0건(마지막 없음)", true},
      {"never any rtcp warns at the end", snap(0, 0, std::nullopt, std::nullopt),
       snap(20, 0, std::nullopt, std::nullopt), " ⚠️폰→PC 무수신", true},
      {"before the first report", snap(0, 0, std::nullopt), snap(40, 3, std::nullopt), "수신보고 없음(", true},
      {"no video warning before reports", snap(0, 0, std::nullopt), snap(40, 3, std::nullopt), "영상 미도달", false},
      {"only the current report", snap(0, 0, std::nullopt), snap(40, 3, 5), "수신보고 없음(", true},
      {"video not arriving", snap(0, 0, 500), snap(40, 3, 500), " ⚠️영상 미도달", true},
      {"too few packets to tell", snap(0, 0, 500), snap(9, 3, 500), "영상 미도달", false},
      {"too few reports to tell", snap(0, 0, 500), snap(40, 1, 500), "영상 미도달", false},
      {"video arriving", snap(0, 0, 500), snap(40, 3, 530), "+30패킷", true},
      {"report sequence wraps", snap(0, 0, 0xFFFFFFF0u), snap(40, 3, 0x10), "+32패킷", true},
      {"rtcp 3000 ms ago is fine", snap(0, 0, 1), snap(1, 1, 2, 3000), "무수신", false},
      {"rtcp 3001 ms ago is not", snap(0, 0, 1), snap(1, 1, 2, 3001), " ⚠️폰→PC 무수신", true},
      {"no failures, no failure text", snap(0, 0, 1), snap(1, 1, 2), "실패", false},
  };
  for (const auto& c : cases) {
    const std::string line = format_stats_line(c.prev, c.cur);
    EXPECT_EQ(line.find(c.contains) != std::string::npos, c.contains_wanted) << c.name << ": " << line;
  }
  // Both warnings, in their order, end the line.
  const std::string both = format_stats_line(snap(0, 0, 7), snap(40, 3, 7, 5000));
  EXPECT_TRUE(both.ends_with(" ⚠️영상 미도달 ⚠️폰→PC 무수신")) << both;
}

TEST(StatsLine, LossPercentRoundsDown) {
  for (auto [fraction, percent] : {std::pair{26, "10%"}, {0, "0%"}, {255, "99%"}, {3, "1%"}, {2, "0%"}}) {
    StatsSnapshot s;
    s.fraction_lost = static_cast<std::uint8_t>(fraction);
    EXPECT_NE(format_stats_line({}, s).find(std::string("손실 ") + percent), std::string::npos) << fraction;
  }
}

TEST(StatsSnapshot, AgesAndReportFromCounters) {
  WebRtcStats stats(std::chrono::steady_clock::now() - 10s);
  auto s = take_stats_snapshot(stats);
  EXPECT_FALSE(s.rtcp_age_ms);
  EXPECT_FALSE(s.agent_message_age_ms);
  EXPECT_FALSE(s.report_present);
  stats.last_rtcp_ms = 10001 - 3500;         // 3.5 s ago on the stats' clock
  stats.report_sequence = 1;                 // a report whose sequence was 0
  stats.last_agent_message_ms = 99'999'999;  // later than now reads as 0
  s = take_stats_snapshot(stats);
  ASSERT_TRUE(s.rtcp_age_ms);
  EXPECT_GE(*s.rtcp_age_ms, 3500u);
  EXPECT_LT(*s.rtcp_age_ms, 60'000u);
  EXPECT_TRUE(s.report_present);
  EXPECT_EQ(s.report_sequence, 0u);
  EXPECT_EQ(s.agent_message_age_ms, 0u);
}

TEST(StatsReporter, OneLinePerIntervalEachAgainstThePrevious) {
  WebRtcStats stats;
  std::vector<std::string> lines;
  int intervals = 0;
  run_stats_reporter(
      stats,
      [&] {
        if (intervals == 3) return false;
        ++intervals;
        stats.frames_sent += 5 * intervals;  // 5, then 10, then 15 in the interval
        return true;
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("송신 5장"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("송신 10장"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("송신 15장"), std::string::npos) << lines[2];
}

/*
 * Tests for FrameTracer, which keeps one FrameTimes record per encoded picture. `encoded` opens a
 * record under the picture number. `packetized` and `written` find that record by number, and
 * `packetized` also sets its RTP timestamp. `passed` then finds the record by that RTP timestamp.
 * `take_older` removes records encoded before a cutoff, oldest first, and no more than 512 records
 * wait at once. Stamps for unknown pictures are dropped.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/base/frame_trace.h"

using namespace drovane::base;

namespace {
FrameTimes encoded_at(uint32_t number, int64_t at) {
  FrameTimes t;
  t.number = number;
  t.encoded = at;
  return t;
}
}  // namespace

TEST(FrameTrace, StampsFindTheirPictureByNumberAndByRtpTimestamp) {
  FrameTracer tracer;
  tracer.encoded(encoded_at(1, 100));
  tracer.encoded(encoded_at(2, 200));
  tracer.packetized(2, 210, 220, 230, 3, 9000);
  tracer.written(2, 240);
  tracer.passed(TracePoint::SourceOut, 9000, 250);
  tracer.passed(TracePoint::Wire, 9000, 260);
  tracer.passed(TracePoint::Wire, 9000, 270);
  // Three Wire stamps for one RTP timestamp: the first (260) and the last (280) are kept, and the
  // middle one is not.
  tracer.passed(TracePoint::Wire, 9000, 280);  // first and last of three packets
  // Nothing to stamp: a number never encoded, an RTP timestamp never sent.
  tracer.packetized(7, 1, 1, 1, 1, 1);
  tracer.written(7, 1);
  tracer.passed(TracePoint::Wire, 1234, 290);

  // A cutoff of 1000 takes both pictures, since they were encoded at 100 and 200.
  const auto all = tracer.take_older(1000);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].number, 1u);
  // Picture 1 was never packetized, so it has no RTP timestamp and the Wire stamps for 9000 never
  // reach it.
  EXPECT_FALSE(all[0].rtp_timestamp);
  EXPECT_EQ(all[0].wire_first, 0);
  const FrameTimes& t = all[1];
  EXPECT_EQ(t.queued, 210);
  EXPECT_EQ(t.popped, 220);
  EXPECT_EQ(t.packetized, 230);
  EXPECT_EQ(t.written, 240);
  EXPECT_EQ(t.packets, 3u);
  EXPECT_EQ(t.rtp_timestamp, 9000u);
  EXPECT_EQ(t.source_first, 250);
  EXPECT_EQ(t.source_last, 250);
  EXPECT_EQ(t.wire_first, 260);
  EXPECT_EQ(t.wire_last, 280);
}

TEST(FrameTrace, TakesOnlyOlderRecordsOldestFirstAndKeepsABoundedNumber) {
  FrameTracer tracer;
  for (uint32_t n = 1; n <= 600; ++n) tracer.encoded(encoded_at(n, int64_t(n) * 10));
  // The oldest went once 512 waited.
  auto older = tracer.take_older(100 * 10);
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(older.front().number, 89u);
  EXPECT_EQ(older.back().number, 99u);
  EXPECT_TRUE(tracer.take_older(100 * 10).empty());  // taken once
  auto rest = tracer.take_older(INT64_MAX);
  ASSERT_EQ(rest.size(), 501u);
  EXPECT_EQ(rest.front().number, 100u);
  EXPECT_EQ(rest.back().number, 600u);
}

TEST(FrameTrace, LineCarriesEveryStampInMicroseconds) {
  FrameTimes t = encoded_at(5, 7'000'000);
  t.key = true;
  t.bytes = 1200;
  t.slot = 1'000'000;
  t.wire_last = 9'500'000;
  t.rtp_timestamp = 42;
  const std::string line = format_frame_times(t);
  // Each stamp is divided by 1000 in the line, so a slot of 1'000'000 prints as 1000. Unset stamps
  // print as 0, as wire0 does here.
  EXPECT_EQ(line.find("(webrtc)프레임 시간 n=5 key=1 bytes=1200 pk=0 rtp=42 slot=1000 "), 0u) << line;
  EXPECT_NE(line.find(" enc=7000 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" wire0=0 wire=9500")) << line;
  // A picture with no RTP timestamp prints rtp=-1.
  EXPECT_NE(format_frame_times(encoded_at(1, 1)).find(" rtp=-1 "), std::string::npos);
}

// The capture loop, the send task, GStreamer's streaming thread and the
// reporter meet in one tracer.
TEST(FrameTrace, StampsFromSeveralThreadsAtOnce) {
  FrameTracer tracer;
  constexpr uint32_t kPictures = 2000;
  std::thread capture([&] {
    for (uint32_t n = 1; n <= kPictures; ++n) tracer.encoded(encoded_at(n, n));
  });
  std::thread sender([&] {
    for (uint32_t n = 1; n <= kPictures; ++n) {
      tracer.packetized(n, n, n, n, 1, n);
      tracer.written(n, n);
    }
  });
  std::thread wire([&] {
    for (uint32_t n = 1; n <= kPictures; ++n) tracer.passed(TracePoint::Wire, n, n);
  });
  size_t taken = 0;
  std::thread reporter([&] {
    // The reporter's cutoff rises from 0 to 1990 while pictures are still arriving, so some
    // records are taken early.
    for (int i = 0; i < 200; ++i) taken += tracer.take_older(int64_t(i) * 10).size();
  });
  for (auto* t : {&capture, &sender, &wire, &reporter}) t->join();
  taken += tracer.take_older(INT64_MAX).size();
  // Each record is taken at most once. The newest 512 can never be pushed out, so the total lies
  // between 512 and 2000.
  EXPECT_LE(taken, size_t{kPictures});
  EXPECT_GE(taken, size_t{512});
}

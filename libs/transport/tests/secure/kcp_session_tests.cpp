// KcpSession without sockets: framing of packets on the stream, the framing
// limit on both sides, and the feed rules of the driver loop.
#include <random>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/testing/bytes.h"
#include "drovane/transport/kcp_session.h"

using drovane::testing::pattern;
using namespace drovane::transport;

namespace {

// Two sessions wired output to input, no loss, on a virtual clock.
struct Pair {
  std::vector<std::vector<uint8_t>> wire[2];
  std::unique_ptr<KcpSession> s[2];
  uint32_t now = 0;
  Pair() {
    for (int i = 0; i < 2; ++i)
      s[i] = std::make_unique<KcpSession>(
          [this, i](std::span<const uint8_t> d) { wire[1 - i].emplace_back(d.begin(), d.end()); });
  }
  // Runs both sides for `ms` milliseconds; gives what side 1 cut out.
  std::vector<Packet> run(int ms, PacketQueue* out0 = nullptr, std::atomic<uint64_t>* pending0 = nullptr) {
    std::vector<Packet> got;
    for (int t = 0; t < ms; ++t, ++now) {
      if (out0 && s[0]->feed(*out0, *pending0)) s[0]->flush();
      for (int i = 0; i < 2; ++i) {
        auto in = std::move(wire[i]);
        wire[i].clear();
        for (auto& d : in) s[i]->input(d);
        if (!in.empty()) s[i]->flush();
        s[i]->update(now);
      }
      for (auto& p : s[1]->take_packets()) got.push_back(std::move(p));
    }
    return got;
  }
};

}  // namespace

TEST(KcpFraming, SmallPacketsShareSegmentsAndAreCutApart) {
  Pair p;
  std::vector<Packet> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(pattern(1 + i * 7, i));
    ASSERT_TRUE(p.s[0]->queue_packet(sent.back()));
  }
  // Hand the whole framed stream to KCP, as the feed step does.
  PacketQueue none;
  std::atomic<uint64_t> pending{0};
  p.s[0]->update(0);
  p.s[0]->feed(none, pending);
  // 50 packets of 1..344 bytes plus headers fill far fewer than 50 segments.
  EXPECT_LT(p.s[0]->engine().waiting_segments(), 10u);
  auto got = p.run(200);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
}

TEST(KcpFraming, FrameLimitOnTheSendingSide) {
  struct Case {
    size_t len;
    bool ok;
    FrameError err;
  };
  const Case cases[] = {{0, false, FrameError::Empty},
                        {1, true, {}},
                        {kMaxFrameLen, true, {}},
                        {kMaxFrameLen + 1, false, FrameError::TooLong},
                        {3 * 1000 * 1000, false, FrameError::TooLong}};
  for (auto c : cases) {
    SCOPED_TRACE(c.len);
    CountedQueue q{std::make_shared<PacketQueue>(), std::make_shared<std::atomic<uint64_t>>(0)};
    auto r = enqueue_counted(q, Packet(c.len, 0xAB));
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(q.pending_bytes->load(), c.len);
      EXPECT_EQ(q.queue->size(), 1u);
    } else {
      EXPECT_EQ(r.error(), c.err);
      EXPECT_EQ(q.pending_bytes->load(), 0u);  // refused packets are not counted
      EXPECT_EQ(q.queue->size(), 0u);
    }
  }
  EXPECT_EQ(frame_error_text(FrameError::TooLong, 2097153),
            "packet of 2097153 bytes is over the stream limit of 2097152 bytes");
}

TEST(KcpFraming, ClosedQueueDropsButKeepsTheCount) {
  CountedQueue q{std::make_shared<PacketQueue>(), std::make_shared<std::atomic<uint64_t>>(0)};
  q.queue->close();
  EXPECT_TRUE(enqueue_counted(q, Packet(34, 1)).has_value());
  EXPECT_EQ(q.pending_bytes->load(), 34u);
  EXPECT_EQ(q.queue->size(), 0u);
}

TEST(KcpFraming, FeedSkipsPacketsThatCannotBeFramed) {
  // Something that bypassed enqueue_counted must still never reach the wire:
  // the peer would throw away its whole buffer on that length.
  Pair p;
  PacketQueue out;
  std::atomic<uint64_t> pending{0};
  std::vector<Packet> pk = {pattern(100, 1), Packet(kMaxFrameLen + 1, 7), Packet{}, pattern(5000, 2)};
  for (auto& x : pk) {
    pending += x.size();
    out.send(x);
  }
  auto got = p.run(300, &out, &pending);
  EXPECT_EQ(pending.load(), 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], pk[0]);
  EXPECT_EQ(got[1], pk[3]);
  EXPECT_EQ(p.s[1]->discarded_stream_bytes(), 0u);
}

TEST(KcpFraming, ReceiverDiscardsOnAnImpossibleLength) {
  struct Case {
    const char* what;
    uint32_t len;
  };
  for (auto c : {Case{"3 MB", 3000000}, Case{"zero", 0}, Case{"2 MiB + 1", 2097153}}) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.s[0]->update(0);
    std::vector<uint8_t> raw = {uint8_t(c.len >> 24), uint8_t(c.len >> 16), uint8_t(c.len >> 8), uint8_t(c.len)};
    auto body = pattern(4000, 3);
    raw.insert(raw.end(), body.begin(), body.end());
    p.s[0]->engine().send(raw);
    auto got = p.run(200);
    EXPECT_TRUE(got.empty());
    EXPECT_GT(p.s[1]->discarded_stream_bytes(), 0u);
  }
}

TEST(KcpFraming, LargestPacketsRoundTrip) {
  Pair p;
  PacketQueue out;
  std::atomic<uint64_t> pending{0};
  std::vector<Packet> pk = {pattern(kMaxFrameLen, 4), pattern(1, 5), pattern(kMaxFrameLen - 1, 6)};
  for (auto& x : pk) {
    pending += x.size();
    out.send(x);
  }
  auto got = p.run(3000, &out, &pending);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == pk[i]) << i;
  EXPECT_EQ(pending.load(), 0u);
}

TEST(KcpFeed, ClosedPeerWindowStillLetsOneSegmentIn) {
  KcpSession s({});
  s.update(0);
  // The peer says its window is 0.
  uint8_t seg[kKcpHeaderLen];
  kcp_encode_header({kKcpConv, kKcpCmdWins, 0, 0, 0, 0, 0, 0}, seg);
  s.input(seg);
  EXPECT_EQ(s.engine().peer_window(), 0u);
  EXPECT_TRUE(s.has_send_room());
  PacketQueue out;
  std::atomic<uint64_t> pending{0};
  for (int i = 0; i < 3; ++i) {
    pending += 10;
    out.send(Packet(10, uint8_t(i)));
  }
  EXPECT_TRUE(s.feed(out, pending));
  // The first packet filled the one allowed segment; the feed stopped.
  EXPECT_EQ(s.engine().waiting_segments(), 1u);
  EXPECT_FALSE(s.has_send_room());
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(pending.load(), 20u);
}

TEST(KcpFeed, WindowBoundsWhatIsTakenFromTheQueue) {
  // Back-pressure: with the send window full the queue is not read, so the
  // pending counter keeps what the sinks queued.
  KcpSession s({});
  s.update(0);
  PacketQueue out;
  std::atomic<uint64_t> pending{0};
  for (int i = 0; i < 10; ++i) {
    pending += 200000;
    out.send(Packet(200000, uint8_t(i)));
  }
  s.feed(out, pending);
  // Before the peer has said anything its window counts as KCP's default 128.
  const size_t bound = std::min<size_t>(kKcpSendWindow, s.engine().peer_window());
  EXPECT_EQ(bound, 128u);
  EXPECT_GE(s.engine().waiting_segments(), bound);
  EXPECT_LT(s.engine().waiting_segments(), bound + 101);  // at most one feed chunk over
  EXPECT_GT(out.size(), 5u);
  EXPECT_EQ(pending.load(), out.size() * 200000u);
}

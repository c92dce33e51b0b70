// The KCP engine on its own: wire layout, and two engines back to back
// through a seeded in-memory link that loses, delays and reorders datagrams.
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "drovane/testing/bytes.h"
#include "drovane/transport/kcp.h"
#include "drovane/transport/kcp_session.h"

using drovane::testing::pattern;
using namespace drovane::transport;

namespace {

size_t segments_in(std::span<const uint8_t> d) {
  size_t n = 0, pos = 0;
  while (d.size() - pos >= kKcpHeaderLen) {
    auto h = kcp_decode_header(d.data() + pos);
    pos += kKcpHeaderLen + h.len;
    ++n;
  }
  return n;
}

// Two engines configured like the road, joined by a simulated link with a
// virtual millisecond clock.
struct Sim {
  struct LinkCfg {
    uint64_t seed = 1;
    double drop = 0;
    uint32_t delay = 10;  // one-way base delay, ms
    uint32_t jitter = 0;  // extra random delay, ms (reorders)
    double duplicate = 0;
    uint32_t spacing = 0;  // ms between datagrams on the wire (a slow link)
    bool cwnd = false;     // congestion window on (the road runs with it off)
  };
  LinkCfg cfg;
  std::mt19937_64 rng;
  uint32_t now = 0;
  std::multimap<uint32_t, std::pair<int, std::vector<uint8_t>>> in_flight;  // due -> (dest, bytes)
  std::function<bool(int from, std::span<const uint8_t>)> drop_if;          // extra targeted loss
  size_t max_datagram = 0, multi_segment_datagrams = 0;
  uint32_t wire_free[2] = {0, 0};

  std::unique_ptr<KcpEngine> eng[2];
  std::vector<uint8_t> src[2], got[2];
  size_t fed[2] = {0, 0};
  bool reading[2] = {true, true};
  std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);

  explicit Sim(LinkCfg c) : cfg(c), rng(c.seed) {
    for (int i = 0; i < 2; ++i) {
      eng[i] = std::make_unique<KcpEngine>(kKcpConv, [this, i](std::span<const uint8_t> d) { on_output(i, d); });
      eng[i]->set_stream(true);
      eng[i]->set_mtu(kKcpMtu);
      eng[i]->set_nodelay(true, kKcpInterval, kKcpFastResend, !c.cwnd);
      eng[i]->set_min_rto(kKcpMinRto);
      eng[i]->set_window(kKcpSendWindow, kKcpRecvWindow);
    }
  }

  void on_output(int from, std::span<const uint8_t> d) {
    max_datagram = std::max(max_datagram, d.size());
    if (segments_in(d) > 1) ++multi_segment_datagrams;
    std::uniform_real_distribution<double> u(0, 1);
    const double a = u(rng), b = u(rng), c = u(rng);
    if (drop_if && drop_if(from, d)) return;
    if (a < cfg.drop) return;
    int copies = b < cfg.duplicate ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      uint32_t leave = std::max(now, wire_free[from]);
      wire_free[from] = leave + cfg.spacing;
      uint32_t due = leave + cfg.delay + static_cast<uint32_t>(c * cfg.jitter) + k;
      in_flight.emplace(due, std::make_pair(1 - from, std::vector<uint8_t>(d.begin(), d.end())));
    }
  }

  // One millisecond of both sides, as the driver runs them.
  void step() {
    // Like the driver: take in the whole burst, then flush once so the
    // acknowledgements leave together.
    bool arrived[2] = {false, false};
    while (!in_flight.empty() && in_flight.begin()->first <= now) {
      auto [dest, bytes] = std::move(in_flight.begin()->second);
      in_flight.erase(in_flight.begin());
      eng[dest]->input(bytes);
      arrived[dest] = true;
    }
    for (int i = 0; i < 2; ++i)
      if (arrived[i]) eng[i]->flush();
    for (int i = 0; i < 2; ++i) {
      KcpEngine& e = *eng[i];
      bool gave = false;
      while (fed[i] < src[i].size() && e.waiting_segments() < e.send_window() &&
             e.waiting_segments() < std::max<uint32_t>(e.peer_window(), 1)) {
        size_t n = std::min(src[i].size() - fed[i], kKcpFeedChunk);
        fed[i] += e.send(std::span(src[i].data() + fed[i], n));
        gave = true;
      }
      if (gave) e.flush();
      e.update(now);
      if (reading[i]) {
        while (size_t n = e.recv(buf)) got[i].insert(got[i].end(), buf.begin(), buf.begin() + n);
      }
    }
    ++now;
  }

  bool done() const { return got[1].size() == src[0].size() && got[0].size() == src[1].size(); }

  void run_until_done(uint32_t limit_ms) {
    while (!done() && now < limit_ms) step();
  }
};

}  // namespace

TEST(KcpWire, HeaderIsLittleEndian24Bytes) {
  KcpSegmentHeader h{kKcpConv, kKcpCmdPush, 3, 0x0102, 0x0A0B0C0D, 0x11223344, 0x55667788, 1326};
  uint8_t b[kKcpHeaderLen];
  kcp_encode_header(h, b);
  const uint8_t want[kKcpHeaderLen] = {0x76, 0x6F, 0x72, 0x64, 81,   3,    0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,
                                       0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x2E, 0x05, 0,    0};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
  auto back = kcp_decode_header(b);
  EXPECT_EQ(back.conv, h.conv);
  EXPECT_EQ(back.cmd, h.cmd);
  EXPECT_EQ(back.frg, h.frg);
  EXPECT_EQ(back.wnd, h.wnd);
  EXPECT_EQ(back.ts, h.ts);
  EXPECT_EQ(back.sn, h.sn);
  EXPECT_EQ(back.una, h.una);
  EXPECT_EQ(back.len, h.len);
}

TEST(KcpWire, FirstPushSegmentAsSent) {
  std::vector<std::vector<uint8_t>> out;
  KcpEngine e(kKcpConv, [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  e.set_stream(true);
  e.set_mtu(kKcpMtu);
  e.set_window(kKcpSendWindow, kKcpRecvWindow);
  e.update(1000);
  e.send(std::vector<uint8_t>{'h', 'i'});
  e.flush();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), kKcpHeaderLen + 2);
  auto h = kcp_decode_header(out[0].data());
  EXPECT_EQ(h.conv, 0x64726F76u);
  EXPECT_EQ(h.cmd, kKcpCmdPush);
  EXPECT_EQ(h.frg, 0);  // stream mode never fragments
  EXPECT_EQ(h.wnd, 256);
  EXPECT_EQ(h.ts, 1000u);
  EXPECT_EQ(h.sn, 0u);
  EXPECT_EQ(h.una, 0u);
  EXPECT_EQ(h.len, 2u);
  EXPECT_EQ(e.mss(), 1326u);
}

TEST(KcpEngine, StreamModeJoinsSmallWritesIntoOneSegment) {
  KcpEngine e(kKcpConv, {});
  e.set_stream(true);
  e.set_mtu(kKcpMtu);
  for (int i = 0; i < 5; ++i) e.send(std::vector<uint8_t>(10, uint8_t(i)));
  EXPECT_EQ(e.waiting_segments(), 1u);
  e.send(std::vector<uint8_t>(1326 * 2, 1));
  EXPECT_EQ(e.waiting_segments(), 3u);  // 50 + 2652 bytes = 2 full + 1 partial
}

// Acknowledgements echo a timestamp the peer chooses: one from 2^31-1 ms ago
// is a valid sample for the RTT average. Fuzzing found the average's
// arithmetic overflowing (4 * rttval) on such samples; the resend time-out
// stays within its bounds whatever the samples are.
TEST(KcpEngine, AncientEchoedTimestampsKeepTheTimeoutInBounds) {
  std::vector<std::vector<uint8_t>> out;
  KcpEngine e(kKcpConv, [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  e.set_stream(true);
  e.set_nodelay(true, kKcpInterval, kKcpFastResend, true);
  e.set_min_rto(kKcpMinRto);
  const uint32_t now = 3000000000u;
  e.update(now);
  for (uint32_t ago : {0x7FFFFFFFu, 0x7FFFFFFFu, 1u, 0x7FFFFFF0u, 0x40000000u}) {
    e.send(std::vector<uint8_t>{1, 2, 3});
    e.flush();
    ASSERT_FALSE(out.empty());
    const auto sent = kcp_decode_header(out.back().data());
    uint8_t ack[kKcpHeaderLen];
    kcp_encode_header({kKcpConv, kKcpCmdAck, 0, 128, now - ago, sent.sn, sent.sn + 1, 0}, ack);
    ASSERT_TRUE(e.input(ack));
    EXPECT_GE(e.rto(), kKcpMinRto);
    EXPECT_LE(e.rto(), 60000u);
    EXPECT_GE(e.srtt(), 1u);
  }
}

TEST(KcpEngine, ForeignConversationAndGarbageAreRefused) {
  KcpEngine e(kKcpConv, {});
  e.set_stream(true);
  e.update(0);
  uint8_t seg[kKcpHeaderLen + 4];
  KcpSegmentHeader h{kKcpConv + 1, kKcpCmdPush, 0, 128, 0, 0, 0, 4};
  kcp_encode_header(h, seg);
  KcpInputError err{};
  EXPECT_FALSE(e.input(seg, &err));
  EXPECT_EQ(err, KcpInputError::WrongConv);
  h.conv = kKcpConv;
  h.cmd = 99;
  kcp_encode_header(h, seg);
  EXPECT_FALSE(e.input(seg, &err));
  EXPECT_EQ(err, KcpInputError::BadCommand);
  h.cmd = kKcpCmdPush;
  h.len = 400;  // more than the datagram holds
  kcp_encode_header(h, seg);
  EXPECT_FALSE(e.input(seg, &err));
  EXPECT_EQ(err, KcpInputError::BadLength);
  EXPECT_FALSE(e.input(std::span(seg, 10), &err));
  uint8_t buf[64];
  EXPECT_EQ(e.recv(buf), 0u);
}

struct LinkCase {
  const char* name;
  Sim::LinkCfg cfg;
};

class KcpLossyLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KcpLossyLink, MultiMegabyteStreamsArriveIntactAndInOrder) {
  Sim s(GetParam().cfg);
  s.src[0] = pattern(4 * 1024 * 1024 + 123, 1);
  s.src[1] = pattern(1024 * 1024 + 7, 2);
  s.run_until_done(10 * 60 * 1000);
  ASSERT_TRUE(s.done()) << "after " << s.now << " ms: " << s.got[1].size() << "/" << s.src[0].size();
  EXPECT_TRUE(s.got[1] == s.src[0]);
  EXPECT_TRUE(s.got[0] == s.src[1]);
  EXPECT_LE(s.max_datagram, kKcpMtu);
  EXPECT_GT(s.multi_segment_datagrams, 0u);  // acknowledgements share datagrams
  if (GetParam().cfg.drop > 0) {
    EXPECT_GT(s.eng[0]->stats().retransmits + s.eng[0]->stats().fast_retransmits, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, KcpLossyLink,
                         ::testing::Values(LinkCase{"clean", {1, 0.0, 10, 0, 0.0}},
                                           LinkCase{"loss10_reorder", {2, 0.10, 10, 25, 0.0}},
                                           LinkCase{"loss30_reorder_dup", {3, 0.30, 20, 60, 0.05}},
                                           LinkCase{"loss5_long_rtt", {4, 0.05, 80, 10, 0.01}},
                                           LinkCase{"loss10_slow_link", {8, 0.10, 15, 20, 0.0, 1}},
                                           LinkCase{"loss10_with_cwnd", {9, 0.10, 15, 20, 0.0, 1, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KcpEngine, FastResendBeforeTheTimeout) {
  Sim s({5, 0.0, 30, 0, 0.0, 1});
  // Lose only the first transmission of segment 5.
  bool dropped = false;
  s.drop_if = [&](int from, std::span<const uint8_t> d) {
    if (from != 0 || dropped) return false;
    size_t pos = 0;
    while (d.size() - pos >= kKcpHeaderLen) {
      auto h = kcp_decode_header(d.data() + pos);
      if (h.cmd == kKcpCmdPush && h.sn == 5) return dropped = true;
      pos += kKcpHeaderLen + h.len;
    }
    return false;
  };
  s.src[0] = pattern(1326 * 40, 3);
  s.run_until_done(60000);
  ASSERT_TRUE(s.done());
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(s.got[1] == s.src[0]);
  EXPECT_GE(s.eng[0]->stats().fast_retransmits, 1u);
  EXPECT_EQ(s.eng[0]->stats().retransmits, 0u);
}

TEST(KcpEngine, ClosedWindowIsProbedAndReopens) {
  Sim s({6, 0.0, 10, 0, 0.0});
  s.src[0] = pattern(1326 * 600, 4);  // more than the receiver's window
  s.reading[1] = false;               // the application stops reading
  for (int i = 0; i < 20000; ++i) s.step();
  EXPECT_EQ(s.eng[0]->peer_window(), 0u);
  EXPECT_GT(s.eng[0]->stats().probes_sent, 0u);  // asked after 7 s, then backing off
  EXPECT_LT(s.got[1].size(), s.src[0].size());
  s.reading[1] = true;  // reading again opens the window and tells the sender
  s.run_until_done(s.now + 60000);
  ASSERT_TRUE(s.done());
  EXPECT_TRUE(s.got[1] == s.src[0]);
}

TEST(KcpEngine, RecvGivesOnlyWholeSegmentsThatFit) {
  Sim s({7, 0.0, 5, 0, 0.0});
  s.reading[1] = false;
  s.src[0] = pattern(3000, 5);  // segments of 1326, 1326, 348
  for (int i = 0; i < 100; ++i) s.step();
  std::vector<uint8_t> small(1000);
  EXPECT_EQ(s.eng[1]->recv(small), 0u);  // first segment does not fit
  EXPECT_EQ(s.eng[1]->peek_size(), 1326u);
  std::vector<uint8_t> two(2700);
  EXPECT_EQ(s.eng[1]->recv(two), 2652u);
  std::vector<uint8_t> rest(2000);
  EXPECT_EQ(s.eng[1]->recv(rest), 348u);
}

TEST(KcpEngine, MessageModeKeepsBoundaries) {
  // Not used by the road (stream mode), but part of the protocol: a message
  // is cut into fragments counted down in frg and comes out whole.
  std::vector<std::vector<uint8_t>> wire;
  KcpEngine a(kKcpConv, [&](std::span<const uint8_t> d) { wire.emplace_back(d.begin(), d.end()); });
  KcpEngine b(kKcpConv, {});
  for (KcpEngine* e : {&a, &b}) {
    e->set_mtu(kKcpMtu);
    e->set_window(kKcpSendWindow, kKcpRecvWindow);
    e->set_nodelay(true, kKcpInterval, kKcpFastResend, true);
    e->update(0);
  }
  const auto m1 = pattern(5000, 1), m2 = pattern(10, 2);
  EXPECT_EQ(a.send(m1), m1.size());
  EXPECT_EQ(a.send(m2), m2.size());
  EXPECT_EQ(a.waiting_segments(), 5u);                         // 4 fragments + 1
  EXPECT_EQ(a.send(std::vector<uint8_t>(1326 * 256, 0)), 0u);  // needs more than 255 fragments
  a.flush();
  auto first = kcp_decode_header(wire.at(0).data());
  EXPECT_EQ(first.frg, 3);
  for (auto& d : wire) b.input(d);
  std::vector<uint8_t> buf(8000);
  ASSERT_EQ(b.recv(buf), m1.size());
  EXPECT_TRUE(std::equal(m1.begin(), m1.end(), buf.begin()));
  ASSERT_EQ(b.recv(buf), m2.size());
  EXPECT_TRUE(std::equal(m2.begin(), m2.end(), buf.begin()));
}

// Datagrams on the native road's socket as the KCP driver feeds them to the
// session's KCP state: whole datagrams from the input, segments with chosen
// header fields, and the real traffic of a sending peer, lossy as the input
// says. When nothing foreign was mixed in, the packets the peer queued come out
// of the stream whole and in order once the link stops losing.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>

#include "drovane/transport/kcp_session.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace {

using Datagrams = std::deque<std::vector<uint8_t>>;

KcpEngine::Output collect(Datagrams& out) {
  return [&out](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); };
}

// Carries what one side sent to the other; `drop` bits lose datagrams.
void deliver(Datagrams& from, KcpSession& to, uint32_t drop) {
  for (size_t i = 0; !from.empty(); ++i) {
    if (!(i < 32 && (drop >> i) & 1)) to.input(from.front());
    from.pop_front();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Datagrams to_target, to_agent;
  KcpSession agent(collect(to_target));
  KcpSession target(collect(to_agent));
  PacketQueue outgoing;
  std::atomic<uint64_t> pending{0};
  std::vector<Packet> sent, received;
  bool foreign = false;
  uint32_t now = 0;

  auto take = [&] {
    for (auto& p : target.take_packets()) {
      FUZZ_CHECK(!p.empty() && p.size() <= kMaxFrameLen);
      received.push_back(std::move(p));
    }
  };

  for (int ops = 0; in.remaining_bytes() > 0 && ops < 200; ++ops) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // a whole datagram from the input
        auto d = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
        if (d.size() >= kKcpHeaderLen) {
          // The header codec gives back what it read.
          uint8_t again[kKcpHeaderLen];
          kcp_encode_header(kcp_decode_header(d.data()), again);
          FUZZ_CHECK(std::equal(again, again + kKcpHeaderLen, d.begin()));
        }
        target.input(d);
        foreign = true;
        break;
      }
      case 1: {  // one segment of our conversation with chosen fields
        KcpSegmentHeader h;
        h.conv = in.ConsumeBool() ? kKcpConv : in.ConsumeIntegral<uint32_t>();
        h.cmd = uint8_t(kKcpCmdPush + in.ConsumeIntegralInRange<int>(-1, 4));
        h.frg = in.ConsumeIntegral<uint8_t>();
        h.wnd = in.ConsumeIntegral<uint16_t>();
        h.ts = now - in.ConsumeIntegralInRange<uint32_t>(0, 1000);
        h.sn = in.ConsumeIntegralInRange<uint32_t>(0, 600) - 100;
        h.una = in.ConsumeIntegralInRange<uint32_t>(0, 600) - 100;
        auto body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1400));
        h.len = in.ConsumeBool() ? uint32_t(body.size()) : in.ConsumeIntegral<uint32_t>();
        std::vector<uint8_t> d(kKcpHeaderLen);
        kcp_encode_header(h, d.data());
        d.insert(d.end(), body.begin(), body.end());
        target.input(d);
        foreign = true;
        break;
      }
      case 2: {  // the peer sends a packet
        auto p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4000));
        if (p.empty()) break;
        sent.push_back(p);
        pending += p.size();
        outgoing.send(std::move(p));
        break;
      }
      default: {  // time passes; the link carries (and loses) datagrams
        now += in.ConsumeIntegralInRange<uint32_t>(0, 300);
        agent.feed(outgoing, pending);
        agent.update(now);
        deliver(to_target, target, in.ConsumeIntegral<uint32_t>());
        target.update(now);
        deliver(to_agent, agent, in.ConsumeIntegral<uint32_t>());
        take();
        break;
      }
    }
  }
  take();
  if (foreign) return 0;
  // A clean link from here on: everything queued arrives, whole and in order.
  for (int round = 0; round < 2000 && received.size() < sent.size(); ++round) {
    now += 10;
    agent.feed(outgoing, pending);
    agent.update(now);
    deliver(to_target, target, 0);
    target.update(now);
    deliver(to_agent, agent, 0);
    take();
  }
  FUZZ_CHECK(received == sent);
  FUZZ_CHECK(pending == 0);
  return 0;
}

// Datagrams on the native road's socket as the KCP driver feeds them to KCP
// (configured as the session configures it): whole datagrams from the input,
// segments with chosen header fields, and the real traffic of a sending peer,
// lossy as the input says. When nothing foreign was mixed in, the bytes the
// peer sent come out of the stream whole and in order once the link stops
// losing. (The stream's framing has its own target, kcp_stream: the session's
// 2 MiB receive buffer makes every run slow.)
#include <deque>

#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/transport/kcp.h"
#include "drovane/transport/kcp_session.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace {

using Datagrams = std::deque<std::vector<uint8_t>>;

KcpEngine::Output collect(Datagrams& out) {
  return [&out](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); };
}

// The settings of the session's KCP state (KcpSession).
void configure(KcpEngine& k) {
  k.set_stream(true);
  k.set_mtu(kKcpMtu);
  k.set_nodelay(true, kKcpInterval, kKcpFastResend, true);
  k.set_min_rto(kKcpMinRto);
  k.set_window(kKcpSendWindow, kKcpRecvWindow);
}

// Carries what one side sent to the other; `drop` bits lose datagrams.
void deliver(Datagrams& from, KcpEngine& to, uint32_t drop) {
  for (size_t i = 0; !from.empty(); ++i) {
    if (!(i < 32 && (drop >> i) & 1)) to.input(from.front());
    from.pop_front();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Datagrams to_target, to_agent;
  KcpEngine agent(kKcpConv, collect(to_target));
  KcpEngine target(kKcpConv, collect(to_agent));
  configure(agent);
  configure(target);
  std::vector<uint8_t> sent, received, buf(64 * 1024);
  bool foreign = false;
  uint32_t now = 0;

  auto take = [&] {
    while (size_t n = target.recv(buf)) received.insert(received.end(), buf.begin(), buf.begin() + n);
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
      case 2: {  // the peer sends bytes
        auto p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4000));
        FUZZ_CHECK(agent.send(p) == p.size());
        sent.insert(sent.end(), p.begin(), p.end());
        break;
      }
      default: {  // time passes; the link carries (and loses) datagrams
        now += in.ConsumeIntegralInRange<uint32_t>(0, 300);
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
    agent.update(now);
    deliver(to_target, target, 0);
    target.update(now);
    deliver(to_agent, agent, 0);
    take();
  }
  FUZZ_CHECK(received == sent);
  return 0;
}

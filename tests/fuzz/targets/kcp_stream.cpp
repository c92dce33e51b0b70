// The session's stream framing on top of KCP: whatever bytes a peer puts on
// the stream, cut in pieces as the input says, the session gives back exactly
// the packets a plain reading of the framing finds (u32 big-endian length,
// 1 to 2 MiB; a bad length throws away everything buffered), and after the
// garbage, packets framed by our own sender come through whole.
#include <deque>

#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/base/byte_order.h"
#include "drovane/transport/kcp_session.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace {

// Cuts `stream` as the framing says; `buffered` keeps the incomplete tail.
std::vector<Packet> reference_cut(std::vector<uint8_t>& buffered) {
  std::vector<Packet> out;
  size_t pos = 0;
  while (buffered.size() - pos >= kFrameHeaderLen) {
    const uint8_t* p = buffered.data() + pos;
    const size_t len = drovane::base::load_be<uint32_t>(p);
    if (len == 0 || len > kMaxFrameLen) {
      pos = buffered.size();
      break;
    }
    if (buffered.size() - pos - kFrameHeaderLen < len) break;
    out.emplace_back(p + kFrameHeaderLen, p + kFrameHeaderLen + len);
    pos += kFrameHeaderLen + len;
  }
  buffered.erase(buffered.begin(), buffered.begin() + pos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::deque<std::vector<uint8_t>> to_target;
  KcpEngine agent(kKcpConv, [&](std::span<const uint8_t> d) { to_target.emplace_back(d.begin(), d.end()); });
  agent.set_stream(true);
  agent.set_mtu(kKcpMtu);
  agent.set_nodelay(true, kKcpInterval, kKcpFastResend, true);
  agent.set_window(kKcpSendWindow, kKcpRecvWindow);
  std::deque<std::vector<uint8_t>> to_agent;
  KcpSession target([&](std::span<const uint8_t> d) { to_agent.emplace_back(d.begin(), d.end()); });

  std::vector<uint8_t> buffered;
  std::vector<Packet> want, got;
  uint32_t now = 0;
  auto carry = [&] {
    now += 10;
    agent.update(now);
    agent.flush();
    while (!to_target.empty()) {
      target.input(to_target.front());
      to_target.pop_front();
    }
    target.update(now);
    target.flush();
    while (!to_agent.empty()) {
      agent.input(to_agent.front());
      to_agent.pop_front();
    }
    for (auto& p : target.take_packets()) got.push_back(std::move(p));
  };

  while (in.remaining_bytes() > 0) {
    auto piece = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 3000));
    agent.send(piece);
    buffered.insert(buffered.end(), piece.begin(), piece.end());
    for (auto& p : reference_cut(buffered)) want.push_back(std::move(p));
    carry();
  }
  // A partial frame may be waiting: complete it (its length is at most 2 MiB).
  while (!buffered.empty()) {
    size_t need = kFrameHeaderLen - std::min(buffered.size(), kFrameHeaderLen);
    if (need == 0) {
      const uint8_t* p = buffered.data();
      need = kFrameHeaderLen + drovane::base::load_be<uint32_t>(p) - buffered.size();
    }
    const std::vector<uint8_t> fill(need, 0);
    for (size_t at = 0; at < fill.size(); at += 60000) {
      auto part = std::span(fill).subspan(at, std::min<size_t>(60000, fill.size() - at));
      agent.send(part);
      buffered.insert(buffered.end(), part.begin(), part.end());
      for (auto& p : reference_cut(buffered)) want.push_back(std::move(p));
      carry();
    }
  }
  for (int i = 0; i < 2000 && got.size() < want.size(); ++i) carry();
  FUZZ_CHECK(got == want);

  // Our own framing after that comes through.
  const std::vector<uint8_t> a{1, 2, 3}, b(5000, 9);
  for (const auto& p : {a, b}) {
    uint8_t hdr[4];
    drovane::base::store_be(hdr, uint32_t(p.size()));
    agent.send(hdr);
    agent.send(p);
  }
  got.clear();
  for (int i = 0; i < 50 && got.size() < 2; ++i) carry();
  FUZZ_CHECK(got.size() == 2 && got[0] == a && got[1] == b);
  return 0;
}

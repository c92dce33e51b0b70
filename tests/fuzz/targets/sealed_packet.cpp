// Sealed packets as the receive loop opens them, one session's worth per
// input: raw bytes from the stream, packets our own sender sealed (which must
// open to the same payload), packets built chunk by chunk with chosen nonces
// (which must open exactly when a plain model of the replay rules says so)
// and repeats of packets already taken.
#include <array>
#include <optional>
#include <set>

#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/transport/noise.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace {

struct Pair {
  NoiseChannel agent;   // seals
  NoiseChannel target;  // opens
};

Pair make_pair() {
  const std::array<uint8_t, 32> psk{7, 1, 7, 2, 7, 3};
  auto ini = build_noise_initiator(psk);
  auto res = build_noise_responder(psk);
  FUZZ_CHECK(ini && res);
  auto m1 = noise_write_handshake(*ini);
  FUZZ_CHECK(m1 && noise_read_handshake(*res, *m1));
  auto m2 = noise_write_handshake(*res);
  FUZZ_CHECK(m2 && noise_read_handshake(*ini, *m2));
  auto a = noise_into_transport(std::move(*ini));
  auto t = noise_into_transport(std::move(*res));
  FUZZ_CHECK(a && t);
  return {std::move(*a), std::move(*t)};
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// The replay rules in their plainest form: a packet opens when every chunk
// nonce is new, not 2^64-1, not W or more below the highest nonce taken so
// far, and the nonces rise within the packet.
struct ReplayModel {
  std::set<uint64_t> seen;
  std::optional<uint64_t> top;

  bool would_accept(const std::vector<uint64_t>& nonces) const {
    for (size_t i = 0; i < nonces.size(); ++i) {
      const uint64_t n = nonces[i];
      if (n == kNoiseReservedNonce) return false;
      if (top && n <= *top && (*top - n >= NoiseChannel::kReplayWindow || seen.count(n))) return false;
      if (i > 0 && n <= nonces[i - 1]) return false;
    }
    return true;
  }
  void take(const std::vector<uint64_t>& nonces) {
    for (auto n : nonces) {
      seen.insert(n);
      if (!top || n > *top) top = n;
    }
  }
};

uint64_t pick_nonce(FuzzedDataProvider& in, const ReplayModel& model) {
  const uint64_t top = model.top.value_or(0);
  const int64_t delta = in.ConsumeIntegralInRange<int64_t>(-3, 3);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return top + delta;
    case 1:
      return top - NoiseChannel::kReplayWindow + delta;
    case 2:
      return top + NoiseChannel::kReplayWindow + delta;
    case 3:
      return in.ConsumeIntegral<uint64_t>();
    default:
      return top + in.ConsumeIntegralInRange<uint64_t>(0, 3 * NoiseChannel::kReplayWindow);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto [agent, target] = make_pair();
  ReplayModel model;
  std::vector<std::vector<uint8_t>> taken;  // packets that opened

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // raw bytes from the stream
        const auto raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
        // Without the key only a packet of no chunks opens (to nothing).
        if (auto opened = open_sealed(target, raw))
          FUZZ_CHECK(opened->empty() && raw.size() >= 2 && raw[0] == 0 && raw[1] == 0);
        break;
      }
      case 1: {  // sealed by our own sender: always opens, to the same bytes
        const auto payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
        const uint64_t first = agent.send_counter();
        auto sealed = seal_chunked(agent, payload);
        FUZZ_CHECK(sealed && sealed->size() == sealed_size(payload.size()));
        const std::vector<uint64_t> nonces{first};
        const bool ok = model.would_accept(nonces);
        auto opened = open_sealed(target, *sealed);
        FUZZ_CHECK(opened.has_value() == ok);
        if (opened) {
          FUZZ_CHECK(*opened == payload);
          model.take(nonces);
          taken.push_back(std::move(*sealed));
        }
        break;
      }
      case 2: {  // chunk by chunk with chosen nonces
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
        std::vector<uint64_t> nonces;
        std::vector<uint8_t> packet, plain;
        put_be(packet, n, 2);
        bool sealable = true;
        for (size_t i = 0; i < n; ++i) {
          const uint64_t nonce = pick_nonce(in, model);
          const auto part = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
          auto ct = agent.encrypt_with_nonce(nonce, part);
          if (!ct) {
            FUZZ_CHECK(nonce == kNoiseReservedNonce);
            sealable = false;
            break;
          }
          nonces.push_back(nonce);
          plain.insert(plain.end(), part.begin(), part.end());
          put_be(packet, nonce, 8);
          put_be(packet, ct->size(), 4);
          packet.insert(packet.end(), ct->begin(), ct->end());
        }
        if (!sealable) break;
        const bool ok = model.would_accept(nonces);
        auto opened = open_sealed(target, packet);
        FUZZ_CHECK(opened.has_value() == ok);
        if (opened) {
          FUZZ_CHECK(*opened == plain);
          model.take(nonces);
          taken.push_back(std::move(packet));
        }
        break;
      }
      default: {  // a packet taken before comes again
        if (taken.empty()) break;
        const auto& again = taken[in.ConsumeIntegralInRange<size_t>(0, taken.size() - 1)];
        auto opened = open_sealed(target, again);
        // An empty chunk list carries no nonce to refuse it by.
        FUZZ_CHECK(!opened || again.size() >= 2 && again[0] == 0 && again[1] == 0);
        break;
      }
    }
  }
  return 0;
}

// Handshake messages of Noise_NNpsk0 from the other side: message 1 as the
// responder reads it (what the target app does), message 2 as an initiator
// reads it (the agent's side). A handshake between our two sides with the
// input's key and payloads must carry the payloads unchanged and give keys
// that fit each other.
#include <array>

#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/transport/noise.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace {

std::array<uint8_t, 32> take_key(FuzzedDataProvider& in) {
  std::array<uint8_t, 32> k{};
  in.ConsumeData(k.data(), k.size());
  return k;
}

void read_message_1(FuzzedDataProvider& in) {
  const auto psk = take_key(in);
  auto res = build_noise_responder(psk);
  FUZZ_CHECK(res);
  const auto msg = in.ConsumeRemainingBytes<uint8_t>();
  auto payload = noise_read_handshake_payload(*res, msg);
  if (!payload) return;
  FUZZ_CHECK(msg.size() >= 32 + kNoiseTagLen && payload->size() == msg.size() - 32 - kNoiseTagLen);
  // An accepted message 1 lets the responder finish.
  FUZZ_CHECK(noise_write_handshake(*res));
  FUZZ_CHECK(res->is_finished());
  FUZZ_CHECK(noise_into_transport(std::move(*res)));
}

void read_message_2(FuzzedDataProvider& in) {
  const auto psk = take_key(in);
  NoiseHandshakeOptions opts;
  opts.fixed_ephemeral = take_key(in);
  auto ini = build_noise_handshake(NoiseRole::Initiator, psk, opts);
  FUZZ_CHECK(ini);
  FUZZ_CHECK(noise_write_handshake(*ini));
  const auto msg = in.ConsumeRemainingBytes<uint8_t>();
  auto payload = noise_read_handshake_payload(*ini, msg);
  if (!payload) {
    FUZZ_CHECK(!ini->is_finished());
    return;
  }
  FUZZ_CHECK(ini->is_finished());
}

void round_trip(FuzzedDataProvider& in) {
  const auto psk = take_key(in);
  const auto p1 = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200));
  const auto p2 = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200));
  const auto app = in.ConsumeRemainingBytes<uint8_t>();
  auto ini = build_noise_initiator(psk);
  auto res = build_noise_responder(psk);
  FUZZ_CHECK(ini && res);
  auto m1 = noise_write_handshake_payload(*ini, p1);
  FUZZ_CHECK(m1);
  auto r1 = noise_read_handshake_payload(*res, *m1);
  FUZZ_CHECK(r1 && *r1 == p1);
  auto m2 = noise_write_handshake_payload(*res, p2);
  FUZZ_CHECK(m2);
  auto r2 = noise_read_handshake_payload(*ini, *m2);
  FUZZ_CHECK(r2 && *r2 == p2);
  FUZZ_CHECK(ini->handshake_hash() == res->handshake_hash());
  auto ci = noise_into_transport(std::move(*ini));
  auto cr = noise_into_transport(std::move(*res));
  FUZZ_CHECK(ci && cr);
  auto sealed = ci->encrypt_with_nonce(7, app);
  FUZZ_CHECK(sealed);
  auto opened = cr->decrypt_with_nonce(7, *sealed);
  FUZZ_CHECK(opened && *opened == app);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      read_message_1(in);
      break;
    case 1:
      read_message_2(in);
      break;
    default:
      round_trip(in);
      break;
  }
  return 0;
}

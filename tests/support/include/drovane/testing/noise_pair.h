/*
 * Runs a complete two-message Noise handshake in memory between an initiator and a responder that
 * share one fixed pre-shared key, then turns both ends into transport channels; any step that
 * fails throws std::runtime_error naming that step.
 */
#pragma once
// A finished Noise handshake between an agent (initiator) and the target app
// (responder), done in memory.
#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include "drovane/transport/noise.h"

namespace drovane::testing {

struct NoisePair {
  std::shared_ptr<transport::NoiseChannel> agent;
  std::shared_ptr<transport::NoiseChannel> target;
};

inline NoisePair make_noise_pair() {
  // Both ends are built from this same fixed key, so every call gives an identically keyed pair.
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i * 7 + 1);
  auto ini = transport::build_noise_initiator(psk);
  auto res = transport::build_noise_responder(psk);
  if (!ini || !res) throw std::runtime_error("noise build failed");
  // Message one goes from initiator to responder and message two comes back; each end is read into
  // before the next writes.
  auto m1 = transport::noise_write_handshake(*ini);
  if (!m1 || !transport::noise_read_handshake(*res, *m1)) throw std::runtime_error("noise msg1");
  auto m2 = transport::noise_write_handshake(*res);
  if (!m2 || !transport::noise_read_handshake(*ini, *m2)) throw std::runtime_error("noise msg2");
  auto a = transport::noise_into_transport(std::move(*ini));
  auto t = transport::noise_into_transport(std::move(*res));
  if (!a || !t) throw std::runtime_error("noise transport");
  return {std::make_shared<transport::NoiseChannel>(std::move(*a)),
          std::make_shared<transport::NoiseChannel>(std::move(*t))};
}

}  // namespace drovane::testing

#pragma once
// Reaches into a Noise channel where sealing packets one by one cannot: the
// ends of the nonce space and of the replay window lie billions of packets
// away.
#include <cstdint>

#include "drovane/transport/noise.h"

namespace drovane::transport {

struct NoiseChannelTestAccess {
  // The next send nonce becomes `next`.
  static void set_send_counter(NoiseChannel& channel, uint64_t next) { channel.send_nonce_.store(next); }
};

}  // namespace drovane::transport

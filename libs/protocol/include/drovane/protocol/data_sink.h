#pragma once
// Where every part of a session sends its messages, whichever road carries
// them: each road (native, WebRTC) has one implementation.
#include <cstdint>
#include <span>

#include "drovane/protocol/codec.h"

namespace drovane::protocol {

// Sends one message on a session channel. A send never reports failure: a
// message the road cannot deliver is lost.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual void send(ChannelId channel, std::span<const std::uint8_t> message) = 0;
};

}  // namespace drovane::protocol

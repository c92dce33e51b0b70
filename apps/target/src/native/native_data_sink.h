#pragma once
// The native road's DataSink: every message of the session, sealed and
// counted onto the secure stream.
#include <cstdint>
#include <memory>
#include <span>

#include "drovane/protocol/codec.h"
#include "drovane/protocol/data_sink.h"
#include "drovane/transport/secure_stream.h"
#include "session_parts/sinks_fwd.h"

namespace drovane::target {

// Answers wait in the outgoing queue until the agent's KCP window lets them
// go. An agent that keeps asking and stops reading would make them pile up;
// above this many pending bytes a data-sink message is lost, as any message
// that cannot be delivered is. (The video keeps its own, lower bound.)
inline constexpr uint64_t kDataSinkBacklogLimit = uint64_t{16} << 20;

class NativeDataSink final : public DataSink {
 public:
  explicit NativeDataSink(std::shared_ptr<transport::SecureStream> stream);
  // Channel byte and message, sealed and counted onto the stream (several
  // senders may send at once). Drops the message while more than
  // kDataSinkBacklogLimit bytes are pending.
  void send(protocol::ChannelId channel, std::span<const uint8_t> message) override;

 private:
  std::shared_ptr<transport::SecureStream> stream_;
};

}  // namespace drovane::target

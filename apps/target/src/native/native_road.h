#pragma once
// The native road of a running session: the data sink that seals each message
// and queues it for the "kcp-driver" thread, and the receive loop that opens
// the packets the driver cuts from the stream and routes them by channel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "drovane/transport/kcp_session.h"
#include "drovane/transport/secure_stream.h"
#include "drovane/transport/noise.h"
#include "session/chat.h"
#include "session/control.h"
#include "session/shared_state.h"
#include "session/sinks.h"

namespace drovane::target {

// How long the receive loop waits for a packet before it checks for silence,
// and how long it sleeps between checks once the driver has ended.
inline constexpr std::chrono::milliseconds kReceiveWait{500};
inline constexpr std::chrono::milliseconds kClosedQueuePoll{100};
// The session ends when more than this many whole seconds passed since the
// last datagram (so 20 s or more).
inline constexpr int64_t kSilenceLimitSeconds = 19;

// Answers wait in the outgoing queue until the agent's KCP window lets them
// go. An agent that keeps asking and stops reading would make them pile up;
// above this many pending bytes a data-sink message is lost, as any message
// that cannot be delivered is. (The video keeps its own, lower bound.)
inline constexpr uint64_t kDataSinkBacklogLimit = uint64_t{16} << 20;

class NativeDataSink final : public DataSink {
 public:
  NativeDataSink(std::shared_ptr<transport::NoiseChannel> noise, transport::CountedQueue queue);
  // Channel byte and message, sealed and counted onto the outgoing queue
  // (several senders may seal at once: the nonce counter is atomic). Drops
  // the message while more than kDataSinkBacklogLimit bytes are pending.
  void send(protocol::ChannelId channel, std::span<const uint8_t> message) override;

  const transport::CountedQueue& counted_queue() const { return queue_; }
  const std::shared_ptr<transport::NoiseChannel>& noise() const { return noise_; }

 private:
  std::shared_ptr<transport::NoiseChannel> noise_;
  transport::CountedQueue queue_;
};

// The DataSink operation of the native road.
inline void native_data_sink_send(NativeDataSink& sink, protocol::ChannelId channel,
                                  std::span<const uint8_t> message) {
  sink.send(channel, message);
}

// Delivers one message of a channel whose handler lives elsewhere in the
// session (input forwarder, file service, clipboard worker). Called on the
// receive loop's thread with the bytes after the channel byte.
using MessageRoute = std::function<void(std::span<const uint8_t>)>;

// Everything moved into the receive loop's thread.
struct NativeReceiveInputs {
  // What the driver delivers (opened here) and when the peer was last heard.
  std::shared_ptr<transport::SecureStream> stream;
  std::shared_ptr<SessionControlState> control;
  std::shared_ptr<AgentInfo> agent_info;
  std::shared_ptr<DataSink> sink;  // control replies and chat acknowledgements
  std::shared_ptr<ChatInbox> chat_inbox;
  // Channel 1: locks InputRoute and calls its forwarder when one is installed.
  MessageRoute route_input;
  // Channel 5: decode_file_request into the file service's queues.
  MessageRoute route_file;
  // Channel 6: decode_clip_message, then the clipboard worker's queue.
  MessageRoute route_clip;
  // The clock of the silence check; steady_clock::now when empty (tests set it).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Routes one opened message by its channel byte. Empty messages and channels
// 0, 2, 7 and above are dropped without a log line.
void handle_native_message(const NativeReceiveInputs& in, std::span<const uint8_t> opened);
// Opens one sealed packet with the stream's keys and routes it; packets that
// do not open are dropped the same way.
void handle_native_packet(const NativeReceiveInputs& in, std::span<const uint8_t> sealed);

// One round of the receive loop: waits up to 500 ms for a packet and handles
// it, or (on time-out, or 100 ms after the driver ended) checks for silence.
// Gives true once the silence limit is passed; the log line is written then.
bool native_receive_round(const NativeReceiveInputs& in);

// Runs until the process exits; ends the session after 20 s of silence.
[[noreturn]] void native_receive_loop(NativeReceiveInputs in);

// Thread entry: only unpacks what was moved into its thread.
[[noreturn]] void native_receive_thread_entry(NativeReceiveInputs in);

}  // namespace drovane::target

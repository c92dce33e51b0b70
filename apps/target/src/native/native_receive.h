#pragma once
// The native road's receive loop: opens the packets the driver cuts from the
// secure stream and hands them to the session's route, and watches for the
// agent's silence, the native road's dead-agent watch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "drovane/protocol/codec.h"
#include "drovane/transport/secure_stream.h"

namespace drovane::target {

// How long the receive loop waits for a packet before it checks for silence,
// and how long it sleeps between checks once the driver has ended.
inline constexpr std::chrono::milliseconds kReceiveWait{500};
inline constexpr std::chrono::milliseconds kClosedQueuePoll{100};
// The native road's dead agent: the session ends when more than this many
// whole seconds passed since the driver last received a datagram (so 20 s or
// more).
inline constexpr int64_t kNativeAgentSilenceSeconds = 19;

// Everything moved into the receive loop's thread.
struct NativeReceiveInputs {
  // What the driver delivers (opened here) and when the peer was last heard.
  std::shared_ptr<transport::SecureStream> stream;
  // Where each opened message goes: the session's route.
  std::function<void(protocol::ChannelId, std::span<const uint8_t>)> route;
  // The silence limit passed (the session's dead agent: the process ends).
  std::function<void()> on_silence;
  // The clock of the silence check; steady_clock::now when empty (tests set it).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// One round of the receive loop: waits up to 500 ms for a packet and hands
// it to the route by its channel byte (a packet that does not open, or opens
// empty, is dropped without a log line), or (on time-out, or 100 ms after the
// driver ended) checks for silence.
// Gives true once the silence limit is passed; the log line is written then.
bool native_receive_round(const NativeReceiveInputs& in);

// Runs until `stop` is requested (in the app: until the process exits); after
// 20 s of silence it calls on_silence and ends.
void native_receive_loop(NativeReceiveInputs in, std::stop_token stop = {});

// Thread entry: only unpacks what was moved into its thread.
void native_receive_thread_entry(NativeReceiveInputs in, std::stop_token stop);

}  // namespace drovane::target

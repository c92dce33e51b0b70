#pragma once
// The per-session slot through which both roads' receive paths reach the
// current input thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "drovane/base/channel_fwd.h"
#include "drovane/platform/fwd.h"
#include "input/input_injector.h"

namespace drovane::target {

// Hands one input message on. Dropping a forwarder ends the input thread it
// feeds.
class InputForwarder {
 public:
  virtual ~InputForwarder() = default;
  virtual void forward(std::span<const std::uint8_t> msg) = 0;
};

// What may wait for the input thread, in bytes (each message counts its
// length and its place). The thread posts events one at a time and an agent can
// send faster; far more than any hand produces waits before anything is lost.
inline constexpr std::size_t kInputQueueBytes = std::size_t{1} << 20;

// Copies each message into an owned buffer and sends it into the input
// thread's channel; closes that channel when dropped. A message that finds the
// channel full is dropped: the receive path that calls this never waits.
class ChannelInputForwarder final : public InputForwarder {
 public:
  explicit ChannelInputForwarder(std::shared_ptr<InputChannel> tx) : tx_(std::move(tx)) {}
  ~ChannelInputForwarder() override;
  ChannelInputForwarder(const ChannelInputForwarder&) = delete;
  ChannelInputForwarder& operator=(const ChannelInputForwarder&) = delete;
  void forward(std::span<const std::uint8_t> msg) override;

 private:
  std::shared_ptr<InputChannel> tx_;
};

class InputRoute {
 public:
  // Puts in a new forwarder; the previous one is dropped under the lock.
  void replace(std::unique_ptr<InputForwarder> forwarder);
  // Empties the slot (the current input thread ends).
  void clear();
  // Calls the forwarder under the lock; false (message dropped) when empty.
  bool forward(std::span<const std::uint8_t> msg);
  bool has_forwarder() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<InputForwarder> forwarder_;
};

// What a capture opening does for input: a new channel, a detached
// "drovane-mac-input" thread that opens the desktop's event source and runs
// run_input_injection on the channel, and the route's forwarder replaced by
// one that feeds the new channel (which ends the previous input thread). False
// when the thread could not be started; the route is then left as it was.
bool start_input_thread(InputRoute& route, std::shared_ptr<LastInputMs> last_input_ms, platform::DisplayId display,
                        std::shared_ptr<platform::Desktop> desktop);

}  // namespace drovane::target

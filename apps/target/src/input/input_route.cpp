/*
 * Routes input messages from the receive paths to the current input thread. start_input_thread
 * creates a channel and spawns a detached thread running run_input_injection on it. Only then does
 * it install a ChannelInputForwarder for that channel. Replacing or clearing the forwarder
 * destroys the old one, whose destructor closes its channel, and that ends the old thread's
 * receive loop.
 */
#include "input/input_route.h"

#include "drovane/base/channel.h"
#include "drovane/base/thread.h"
#include "drovane/platform/desktop.h"

namespace drovane::target {

ChannelInputForwarder::~ChannelInputForwarder() { tx_->close(); }

void ChannelInputForwarder::forward(std::span<const std::uint8_t> msg) {
  (void)tx_->send_within(InputMessage(msg.begin(), msg.end()), msg.size(), kInputQueueBytes);
}

void InputRoute::replace(std::unique_ptr<InputForwarder> forwarder) {
  std::lock_guard lk(mu_);
  forwarder_ = std::move(forwarder);
}

void InputRoute::clear() {
  std::lock_guard lk(mu_);
  forwarder_.reset();
}

bool InputRoute::forward(std::span<const std::uint8_t> msg) {
  std::lock_guard lk(mu_);
  if (!forwarder_) return false;
  forwarder_->forward(msg);
  return true;
}

bool InputRoute::has_forwarder() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(forwarder_);
}

bool start_input_thread(InputRoute& route, std::shared_ptr<LastInputMs> last_input_ms, platform::DisplayId display,
                        std::shared_ptr<platform::Desktop> desktop) {
  auto channel = std::make_shared<InputChannel>();
  // The thread holds its own share of the channel, so the channel outlives whichever of thread and
  // forwarder finishes last.
  if (!base::spawn_detached("drovane-mac-input", [channel, last_input_ms, display, desktop = std::move(desktop)] {
        run_input_injection(channel, last_input_ms, display, desktop->open_event_source());
      }))
    return false;
  route.replace(std::make_unique<ChannelInputForwarder>(channel));
  return true;
}

}  // namespace drovane::target

#include "input/input_route.h"

#include "drovane/base/thread.h"

namespace drovane::target {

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

bool start_input_thread(InputRoute& route, std::shared_ptr<LastInputMs> last_input_ms, platform::DisplayId display) {
  auto channel = std::make_shared<InputChannel>();
  if (!base::spawn_detached("drovane-mac-input", [channel, last_input_ms, display] {
        input_injection_loop(channel, last_input_ms, display);
      }))
    return false;
  route.replace(std::make_unique<ChannelInputForwarder>(channel));
  return true;
}

}  // namespace drovane::target

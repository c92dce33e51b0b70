#include "input/input_route.h"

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

}  // namespace drovane::target

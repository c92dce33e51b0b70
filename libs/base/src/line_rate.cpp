#include "drovane/base/line_rate.h"

#include <algorithm>
#include <utility>

namespace drovane::base {

LineRate::LineRate(std::size_t burst, std::chrono::milliseconds every)
    : burst_(std::max<std::size_t>(burst, 1)), every_(std::max(every, std::chrono::milliseconds{1})), tokens_(burst_) {}

std::optional<std::uint64_t> LineRate::admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!refilled_) refilled_ = now;
  if (now > *refilled_) {
    const auto earned = static_cast<std::size_t>((now - *refilled_) / every_);
    if (earned >= burst_ - tokens_) {
      tokens_ = burst_;
      refilled_ = now;
    } else if (earned > 0) {
      tokens_ += earned;
      *refilled_ += every_ * static_cast<std::int64_t>(earned);
    }
  }
  if (tokens_ == 0) {
    ++left_out_;
    return std::nullopt;
  }
  // A full bucket starts counting its next token from the line that takes
  // one out of it.
  if (tokens_ == burst_) refilled_ = now;
  --tokens_;
  return std::exchange(left_out_, 0);
}

}  // namespace drovane::base

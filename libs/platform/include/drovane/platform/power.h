#pragma once
// Display sleep state, waking the display, and the assertion that keeps the
// display from idling to sleep while a session shows the screen.
#include <cstdint>
#include <optional>
#include <string_view>

#include "drovane/platform/input.h"

namespace drovane::platform {

using PowerAssertionId = std::uint32_t;

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  virtual DisplayId main_display_id() = 0;
  virtual bool is_display_asleep(DisplayId display) = 0;
  // Declares local user activity, which turns the display on. On success the
  // returned assertion is to be released with release_assertion.
  virtual std::optional<PowerAssertionId> declare_user_activity(std::string_view name) = 0;
  // A named assertion that prevents idle display sleep while held.
  virtual std::optional<PowerAssertionId> create_display_sleep_assertion(std::string_view name) = 0;
  virtual void release_assertion(PowerAssertionId id) = 0;
};

}  // namespace drovane::platform

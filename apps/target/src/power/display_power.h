#pragma once
#include <chrono>
#include <string_view>

#include "drovane/platform/power.h"

namespace drovane::target {

inline constexpr std::string_view kDisplaySleepAssertionName = "Drovane remote session";
inline constexpr std::string_view kUserActivityName = "Drovane remote session start";

// Wakes the main display when it sleeps; true when it is awake afterwards.
bool wake_display(platform::DisplayPower& power, double seconds);

// Held by the capture-and-encode loop for its whole run.
struct DisplaySleepAssertion {
  bool held = false;
  platform::PowerAssertionId id = 0;
};

DisplaySleepAssertion take_display_sleep_assertion(platform::DisplayPower& power);
void release_display_sleep_assertion(platform::DisplayPower& power, bool held, platform::PowerAssertionId id);

}  // namespace drovane::target

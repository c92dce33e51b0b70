#include "power/display_power.h"

#include <thread>

namespace drovane::target {

bool wake_display(platform::DisplayPower& power, double seconds) {
  const platform::DisplayId main = power.main_display_id();
  if (!power.is_display_asleep(main)) return true;
  const auto start = std::chrono::steady_clock::now();
  const auto activity = power.declare_user_activity(kUserActivityName);
  const auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  while (power.is_display_asleep(main) && std::chrono::steady_clock::now() - start < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (activity) power.release_assertion(*activity);
  return !power.is_display_asleep(main);
}

bool wake_display(double seconds) { return wake_display(platform::system_display_power(), seconds); }

bool is_display_asleep(platform::DisplayId display) {
  return platform::system_display_power().is_display_asleep(display);
}

DisplaySleepAssertion take_display_sleep_assertion(platform::DisplayPower& power) {
  if (auto id = power.create_display_sleep_assertion(kDisplaySleepAssertionName)) return {true, *id};
  return {};
}

DisplaySleepAssertion take_display_sleep_assertion() {
  return take_display_sleep_assertion(platform::system_display_power());
}

void release_display_sleep_assertion(platform::DisplayPower& power, bool held, platform::PowerAssertionId id) {
  if (held) power.release_assertion(id);
}

void release_display_sleep_assertion(bool held, platform::PowerAssertionId id) {
  release_display_sleep_assertion(platform::system_display_power(), held, id);
}

}  // namespace drovane::target

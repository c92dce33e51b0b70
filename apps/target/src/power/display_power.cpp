/*
 * Wakes a sleeping main display by declaring user activity and polling, and wraps the
 * display-sleep assertion as a held flag plus id.
 */
#include "power/display_power.h"

#include <thread>

namespace drovane::target {

bool wake_display(platform::DisplayPower& power, double seconds) {
  const platform::DisplayId main = power.main_display_id();
  // An awake display returns at once and takes no activity assertion.
  if (!power.is_display_asleep(main)) return true;
  const auto start = std::chrono::steady_clock::now();
  const auto activity = power.declare_user_activity(kUserActivityName);
  // Zero or negative seconds clamp to 0, so the display is checked only once more.
  const auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  // Polls every 100 ms, so the wait can exceed the limit by up to one step.
  while (power.is_display_asleep(main) && std::chrono::steady_clock::now() - start < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (activity) power.release_assertion(*activity);
  return !power.is_display_asleep(main);
}

DisplaySleepAssertion take_display_sleep_assertion(platform::DisplayPower& power) {
  // A failed create returns held=false and id 0, which release_display_sleep_assertion then
  // ignores.
  if (auto id = power.create_display_sleep_assertion(kDisplaySleepAssertionName)) return {true, *id};
  return {};
}

void release_display_sleep_assertion(platform::DisplayPower& power, bool held, platform::PowerAssertionId id) {
  if (held) power.release_assertion(id);
}

}  // namespace drovane::target

/*
 * Answers from scripted fields and records each call; ids come from one counter starting at 100
 * that activity and sleep assertions share, so no two successful calls get the same id.
 */
#include "drovane/platform/fake/power.h"

#include <algorithm>

namespace drovane::platform::fake {

DisplayId FakeDisplayPower::main_display_id() { return main_display; }

bool FakeDisplayPower::is_display_asleep(DisplayId display) {
  std::lock_guard lk(mu_);
  ++asleep_queries;
  return display == main_display && asleep;
}

std::optional<PowerAssertionId> FakeDisplayPower::declare_user_activity(std::string_view name) {
  std::lock_guard lk(mu_);
  activity_names.emplace_back(name);
  // Waking comes before the failure check, so a failed declaration still wakes the display; a
  // failure uses no id.
  if (activity_wakes) asleep = false;
  if (activity_fails) return std::nullopt;
  return next_id_++;
}

std::optional<PowerAssertionId> FakeDisplayPower::create_display_sleep_assertion(std::string_view name) {
  std::lock_guard lk(mu_);
  assertion_names.emplace_back(name);
  if (assertion_fails) return std::nullopt;
  held.push_back(next_id_);
  return next_id_++;
}

void FakeDisplayPower::release_assertion(PowerAssertionId id) {
  std::lock_guard lk(mu_);
  released.push_back(id);
  // Releasing an unknown or already released id is still recorded but leaves held unchanged.
  std::erase(held, id);
}

}  // namespace drovane::platform::fake

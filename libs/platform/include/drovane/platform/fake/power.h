#pragma once
// Scriptable display power for tests.
#include <mutex>
#include <string>
#include <vector>

#include "drovane/platform/power.h"

namespace drovane::platform::fake {

class FakeDisplayPower final : public DisplayPower {
 public:
  // Script.
  DisplayId main_display = 1;
  bool asleep = false;
  bool activity_wakes = true;    // declaring activity wakes the display
  bool activity_fails = false;   // declare_user_activity answers nothing
  bool assertion_fails = false;  // create_display_sleep_assertion answers nothing

  // Record.
  std::vector<std::string> activity_names;
  std::vector<std::string> assertion_names;
  std::vector<PowerAssertionId> released;
  std::vector<PowerAssertionId> held;  // sleep assertions not yet released
  int asleep_queries = 0;

  DisplayId main_display_id() override;
  bool is_display_asleep(DisplayId display) override;
  std::optional<PowerAssertionId> declare_user_activity(std::string_view name) override;
  std::optional<PowerAssertionId> create_display_sleep_assertion(std::string_view name) override;
  void release_assertion(PowerAssertionId id) override;

 private:
  std::mutex mu_;
  PowerAssertionId next_id_ = 100;
};

}  // namespace drovane::platform::fake

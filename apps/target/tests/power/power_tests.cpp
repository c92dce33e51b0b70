// Waking the display and holding it awake, against the fake display power.
#include <chrono>

#include <gtest/gtest.h>

#include "drovane/platform/fake/power.h"
#include "power/display_power.h"

using namespace drovane::target;
using namespace std::chrono_literals;
namespace platform = drovane::platform;

// An awake display costs one asleep query and no user activity.
TEST(WakeDisplay, AwakeDisplayReturnsAtOnceWithoutActivity) {
  platform::fake::FakeDisplayPower power;
  EXPECT_TRUE(wake_display(power, 2));
  EXPECT_TRUE(power.activity_names.empty());
  EXPECT_EQ(power.asleep_queries, 1);
}

TEST(WakeDisplay, SleepingDisplayIsWokenAndTheActivityReleased) {
  platform::fake::FakeDisplayPower power;
  power.asleep = true;
  // The asleep display is woken by a named user activity, which is then released once.
  EXPECT_TRUE(wake_display(power, 3));
  EXPECT_EQ(power.activity_names, std::vector<std::string>{"Drovane remote session start"});
  ASSERT_EQ(power.released.size(), 1u);
}

TEST(WakeDisplay, DisplayThatStaysAsleepGivesUpAfterTheTime) {
  platform::fake::FakeDisplayPower power;
  power.asleep = true;
  power.activity_wakes = false;
  power.activity_fails = true;  // nothing to release then
  const auto t0 = std::chrono::steady_clock::now();
  // The fake never wakes, so wake_display returns false after the 3 s limit; polling about every
  // 100 ms gives at least 10 queries, and a failed activity leaves nothing to release.
  EXPECT_FALSE(wake_display(power, 3));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s);
  // Checked about every 100 ms meanwhile.
  EXPECT_GE(power.asleep_queries, 10);
  EXPECT_TRUE(power.released.empty());
}

TEST(DisplaySleepAssertion, TakenAndReleasedWhenHeld) {
  platform::fake::FakeDisplayPower power;
  auto a = take_display_sleep_assertion(power);
  EXPECT_TRUE(a.held);
  EXPECT_EQ(power.assertion_names, std::vector<std::string>{"Drovane remote session"});
  // Release takes the held flag and id; a held assertion is released and dropped from the held
  // set.
  release_display_sleep_assertion(power, a.held, a.id);
  EXPECT_TRUE(power.held.empty());
  EXPECT_EQ(power.released, std::vector<platform::PowerAssertionId>{a.id});

  power.assertion_fails = true;
  auto b = take_display_sleep_assertion(power);
  EXPECT_FALSE(b.held);
  // Taking failed, so held is false and release does nothing.
  release_display_sleep_assertion(power, b.held, b.id);
  EXPECT_EQ(power.released.size(), 1u);  // nothing released for one not held
}

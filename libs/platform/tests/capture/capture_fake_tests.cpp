/*
 * Tests of the fake capture backend: frames reach only streams that are started and not yet
 * stopped, scripted errors come back from the calls they target, and reconfiguration callbacks
 * fire until they are removed.
 */
#include <gtest/gtest.h>

#include "drovane/platform/capture_fake.h"

using namespace drovane::platform;

namespace {

TEST(FakeCapture, DeliversOnlyToStartedStreamsAndNotAfterStop) {
  FakeCaptureBackend b;
  auto s = b.create_stream(1, {4, 2, true});
  ASSERT_TRUE(s);
  int calls = 0;
  ASSERT_TRUE((*s)->add_output(OutputType::Screen, [&](const CaptureSample&, OutputType) { ++calls; }));
  // Each push returns how many streams took the frame, so 0 here and after stop, 1 while started,
  // matching the single handler call.
  EXPECT_EQ(b.push_solid_frame(4, 2, 0xff0000ff), 0);  // not started yet
  ASSERT_TRUE((*s)->start());
  EXPECT_EQ(b.push_solid_frame(4, 2, 0xff0000ff), 1);
  ASSERT_TRUE((*s)->stop());
  EXPECT_EQ(b.push_solid_frame(4, 2, 0xff0000ff), 0);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(b.streams().size(), 1u);
  EXPECT_TRUE(b.streams()[0].started);
  EXPECT_TRUE(b.streams()[0].stopped);
  EXPECT_EQ(b.streams()[0].config.width, 4u);
}

TEST(FakeCapture, ScriptedFailuresAndCallbacks) {
  FakeCaptureBackend b;
  b.fail_content("denied");
  EXPECT_EQ(b.shareable_displays().error(), "denied");
  b.fail_create_stream("no");
  EXPECT_EQ(b.create_stream(1, {}).error(), "no");
  // Static because the captureless lambda below cannot capture a local.
  static int seen = 0;
  // The unary plus turns the lambda into a plain function pointer; firing with flags 8 and a
  // non-null user adds 8 + 100 = 108.
  auto cb = +[](DisplayId, uint32_t flags, void* u) { seen += int(flags) + (u ? 100 : 0); };
  int tag = 0;
  b.register_reconfiguration_callback(cb, &tag);
  b.fire_reconfiguration(1, 8);
  EXPECT_EQ(seen, 108);
  b.remove_reconfiguration_callback(cb, &tag);
  EXPECT_EQ(b.registered_callbacks(), 0u);
  // Removed, so firing again leaves the total at 108.
  b.fire_reconfiguration(1, 8);
  EXPECT_EQ(seen, 108);
}

}  // namespace

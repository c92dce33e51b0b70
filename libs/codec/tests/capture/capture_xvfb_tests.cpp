// open_capture against a real X server of 2880x1800 (started by the test
// runner with that size).
#include <gtest/gtest.h>

#include "drovane/codec/capture.h"
#include "drovane/testing/xvfb.h"

using namespace drovane::codec;
using namespace drovane::testing::xvfb;
using drovane::testing::wait_until;

namespace {

// One X11 backend for the file, as the app holds one for its run: its query
// connection stays open across the tests.
const std::shared_ptr<drovane::platform::CaptureBackend> g_backend = drovane::platform::make_x11_capture_backend();

// Waits for the next frame (or stop reason) in the slot.
std::optional<CapturedFrame> next_frame(LatestFrameSlot& slot, double seconds = 60) {
  auto lk = lock_frame_slot(slot);
  slot.cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return slot.frame.has_value(); });
  auto f = std::move(slot.frame);
  slot.frame.reset();
  return f;
}

TEST(CaptureXvfb, HighResolutionScreenIsCapturedAt1920x1200AndRedReadsRed) {
  XConn x;
  ASSERT_TRUE(x.d);
  ASSERT_EQ(DisplayWidth(x.d, 0), 2880);
  warp_pointer(x.d, 2800, 1750);
  solid_window(x.d, 300, 300, 1500, 900, 0xff0000);
  auto s = open_capture(g_backend);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ((*s)->width, 1920u);
  EXPECT_EQ((*s)->height, 1200u);
  // Centre of the red window, in capture coordinates (x 2/3).
  bool red = false;
  for (int i = 0; i < 50 && !red; ++i) {
    auto f = next_frame(*(*s)->slot);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->width, 1920u);
    ASSERT_EQ(f->height, 1200u);
    ASSERT_EQ(f->stride, 1920u * 4);
    ASSERT_EQ(f->pixels.size(), size_t{1920} * 4 * 1200);
    const uint8_t* p = f->pixels.data() + (size_t{500} * 1920 + 700) * 4;
    red = p[2] > 240 && p[1] < 16 && p[0] < 16;
  }
  EXPECT_TRUE(red);

  // Once the screen is still, a pointer move brings a new frame.
  while (next_frame(*(*s)->slot, 0.5)) {
  }
  warp_pointer(x.d, 1000, 600);
  EXPECT_TRUE(next_frame(*(*s)->slot));
  drop_capture_session(std::move(*s));
}

TEST(CaptureXvfb, ZZScreenResizeStopsTheCaptureAndReopeningFollowsTheNewSize) {
  auto s = open_capture(g_backend);
  ASSERT_TRUE(s) << s.error().text;
  auto slot = (*s)->slot;
  XConn x;
  ASSERT_TRUE(resize_screen(x.d, 1600, 1000));
  {
    auto lk = lock_frame_slot(*slot);
    EXPECT_TRUE(slot->cv.wait_for(lk, std::chrono::seconds(15), [&] { return slot->stop_reason.has_value(); }));
    EXPECT_EQ(slot->stop_reason.value_or(""), kReconfiguredReason);
  }
  drop_capture_session(std::move(*s));
  auto t = open_capture(g_backend);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ((*t)->width, 1600u);
  EXPECT_EQ((*t)->height, 1000u);
  auto f = next_frame(*(*t)->slot);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1600u);
  EXPECT_EQ(f->height, 1000u);
}

}  // namespace

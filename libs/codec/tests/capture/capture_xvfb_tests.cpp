// open_capture against a real X server of 2880x1800 (started by the test
// runner with that size); CaptureXvfbRows against one the capture does not
// scale (1280x800, a test of its own).
#include <algorithm>
#include <functional>
#include <thread>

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

// Pixels of a frame that differ from the screen as the server has it now,
// leaving out the box around the pointer (drawn into the frame only).
int differences_from_screen(Display* d, const CapturedFrame& f, int px, int py) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, f.width, f.height, AllPlanes, ZPixmap);
  if (!img) return -1;
  int diff = 0;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      if (std::abs(int(x) - px) < 48 && std::abs(int(y) - py) < 48) continue;
      const uint8_t* a = f.pixels.data() + (size_t{y} * f.width + x) * 4;
      const auto* b = reinterpret_cast<const uint8_t*>(img->data) + size_t{y} * img->bytes_per_line + x * 4;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++diff;
    }
  XDestroyImage(img);
  return diff;
}

// The frames are filled as the running capture fills them: each frame's
// pixels go back once taken (as the loop gives them back once its encoder
// holds the picture), and the next frame refreshes only the rows changed
// since the picture they show. After windows come, move, change and go, and
// the pointer moves, the newest frame is the screen pixel for pixel.
TEST(CaptureXvfbRows, FramesRefreshedRowByRowAreTheScreen) {
  XConn x;
  ASSERT_TRUE(x.d);
  if (DisplayWidth(x.d, 0) > 1920) GTEST_SKIP() << "the capture scales this screen";
  int px = 40, py = 40;
  warp_pointer(x.d, px, py);
  Window back = solid_window(x.d, 0, 0, unsigned(DisplayWidth(x.d, 0)), unsigned(DisplayHeight(x.d, 0)), 0x203040);
  auto s = open_capture(g_backend);
  ASSERT_TRUE(s) << s.error().text;
  LatestFrameSlot& slot = *(*s)->slot;
  std::optional<CapturedFrame> newest;
  // Takes frames, keeping the newest, until none came for a while and the
  // newest is the screen, or a minute has passed. A warped pointer brings no
  // motion event: the capture sees it at its next look (within half a
  // second), so the quiet spell is longer than that; on a busy machine the
  // capture may come later still, and a quiet spell alone is no proof that
  // it is done.
  auto settle = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto f = next_frame(slot, 0.8)) {
        if (newest) {
          auto lk = lock_frame_slot(slot);
          give_back_pixels(slot, *newest);
        }
        newest = std::move(f);
      } else if ((newest && differences_from_screen(x.d, *newest, px, py) == 0) ||
                 std::chrono::steady_clock::now() >= end) {
        return;
      }
    }
  };
  settle();
  ASSERT_TRUE(newest);
  EXPECT_EQ(differences_from_screen(x.d, *newest, px, py), 0);

  Window a = solid_window(x.d, 100, 120, 300, 200, 0xc00000);
  Window b = solid_window(x.d, 600, 500, 200, 150, 0x00c000);
  std::vector<std::function<void()>> steps = {
      [&] { XMoveWindow(x.d, a, 140, 160); },
      [&] {
        XSetWindowBackground(x.d, b, 0x0000c0);
        XClearWindow(x.d, b);
      },
      [&] {
        XMoveWindow(x.d, b, 620, 90);
        XMoveWindow(x.d, a, 300, 600);
      },
      [&] {
        px = 700, py = 400;
        warp_pointer(x.d, px, py);
      },
      [&] { XUnmapWindow(x.d, a); },
      [&] {
        XSetWindowBackground(x.d, back, 0x405060);
        XClearWindow(x.d, back);
      },
      [&] {
        XMoveWindow(x.d, b, 10, 700);
        px = 1200, py = 20;
        warp_pointer(x.d, px, py);
      },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    XSync(x.d, False);
    settle();
    EXPECT_EQ(differences_from_screen(x.d, *newest, px, py), 0) << "after step " << i;
  }
  {
    // The stream said which rows changed, so rows alone were copied at times.
    auto lk = lock_frame_slot(slot);
    EXPECT_TRUE(std::any_of(slot.recent.begin(), slot.recent.end(),
                            [](const SampleChange& c) { return c.rows && !c.rows->empty(); }));
  }
  drop_capture_session(std::move(*s));
  XDestroyWindow(x.d, a);
  XDestroyWindow(x.d, b);
  XDestroyWindow(x.d, back);
  XSync(x.d, False);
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

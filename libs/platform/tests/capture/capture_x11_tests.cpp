#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "drovane/platform/capture.h"
#include "drovane/testing/xvfb.h"

using namespace drovane::platform;
using namespace drovane::testing::xvfb;
using drovane::testing::wait_until;

namespace {

// A desktop always has clients; without one, Xvfb resets between two tests
// (and refuses connections while it does).
class KeepServerAlive : public ::testing::Environment {
 public:
  void SetUp() override { conn_ = std::make_unique<XConn>(); }
  void TearDown() override { conn_.reset(); }

 private:
  std::unique_ptr<XConn> conn_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KeepServerAlive);

struct Collector {
  std::mutex mu;
  int frames = 0;
  uint32_t width = 0, height = 0;
  size_t bpr = 0;
  std::vector<uint8_t> last;  // packed copy of the last frame
  std::atomic<int> calls_after_stop{0};
  std::atomic<bool> stopped{false};

  OutputHandler handler() {
    return [this](const CaptureSample& s, OutputType) {
      if (stopped) ++calls_after_stop;
      if (!s.pixels || !s.status || *s.status != uint32_t(FrameStatus::Complete)) return;
      std::lock_guard lk(mu);
      ++frames;
      width = s.pixels->width;
      height = s.pixels->height;
      bpr = s.pixels->bytes_per_row;
      last.clear();
      for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* r = s.pixels->base + y * bpr;
        last.insert(last.end(), r, r + size_t{width} * 4);
      }
    };
  }
  int count() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::array<uint8_t, 3> pixel(uint32_t x, uint32_t y) {
    std::lock_guard lk(mu);
    if (x >= width || y >= height) return {0, 0, 0};
    const uint8_t* p = last.data() + (size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

TEST(X11Capture, DisplayListAndModeFollowTheRootWindow) {
  auto b = make_x11_capture_backend();
  auto displays = b->shareable_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].id, b->main_display_id());
  EXPECT_EQ((*displays)[0].width, 1280u);
  EXPECT_EQ((*displays)[0].height, 800u);
  auto mode = b->display_mode_pixels(b->main_display_id());
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1280u);
  EXPECT_EQ(mode->height, 800u);
  EXPECT_FALSE(b->display_mode_pixels(b->main_display_id() + 7));
  EXPECT_FALSE(b->create_stream(b->main_display_id() + 7, {640, 400, true}));
}

TEST(X11Capture, StreamDeliversScaledFramesOfTheScreenAndStopsCleanly) {
  XConn x;
  ASSERT_TRUE(x.d);
  warp_pointer(x.d, 1270, 790);
  solid_window(x.d, 0, 0, 640, 800, 0x00ff00);  // left half green
  auto b = make_x11_capture_backend();
  auto s = b->create_stream(b->main_display_id(), {640, 400, true});
  ASSERT_TRUE(s);
  Collector c;
  ASSERT_TRUE((*s)->add_output(OutputType::Screen, c.handler()));
  ASSERT_TRUE((*s)->start());
  ASSERT_TRUE(wait_until([&] { return c.count() > 0; }));
  {
    std::lock_guard lk(c.mu);
    EXPECT_EQ(c.width, 640u);
    EXPECT_EQ(c.height, 400u);
    EXPECT_EQ(c.bpr, 640u * 4);
  }
  ASSERT_TRUE(wait_until([&] {
    auto p = c.pixel(100, 200);
    return p[1] > 240 && p[0] < 20 && p[2] < 20;
  }));
  // A still screen sends nothing more; a pointer move sends a frame.
  const int before = c.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int settled = c.count();
  EXPECT_LE(settled - before, 1);
  warp_pointer(x.d, 900, 300);
  EXPECT_TRUE(wait_until([&] { return c.count() > settled; }));
  ASSERT_TRUE((*s)->stop());
  c.stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  warp_pointer(x.d, 100, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.calls_after_stop.load(), 0);
}

TEST(X11Capture, CursorIsDrawnIntoTheFrame) {
  XConn x;
  solid_window(x.d, 0, 0, 1280, 800, 0x000000);
  warp_pointer(x.d, 400, 400);
  auto b = make_x11_capture_backend();
  auto s = b->create_stream(b->main_display_id(), {1280, 800, true});
  ASSERT_TRUE(s);
  Collector c;
  ASSERT_TRUE((*s)->add_output(OutputType::Screen, c.handler()));
  ASSERT_TRUE((*s)->start());
  // Some pixel near the pointer differs from the black window.
  EXPECT_TRUE(wait_until([&] {
    for (int dy = -12; dy <= 12; ++dy)
      for (int dx = -12; dx <= 12; ++dx) {
        auto p = c.pixel(uint32_t(400 + dx), uint32_t(400 + dy));
        if (p[0] | p[1] | p[2]) return true;
      }
    return false;
  }));
}

int g_calls = 0;
uint32_t g_flags = 0;
std::mutex g_mu;
void note_reconfig(DisplayId, uint32_t flags, void* user) {
  std::lock_guard lk(g_mu);
  ++*static_cast<int*>(user);
  g_flags = flags;
}

// Last in this binary: it shrinks the screen.
TEST(X11Capture, ZZRandrResizeIsAReconfiguration) {
  auto b = make_x11_capture_backend();
  int calls = 0;
  b->register_reconfiguration_callback(note_reconfig, &calls);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XConn x;
  ASSERT_TRUE(resize_screen(x.d, 1024, 768));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lk(g_mu);
    return calls > 0;
  }));
  {
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_flags & kDisplayBeginConfigurationFlag, 0u);
  }
  auto displays = b->shareable_displays();
  ASSERT_TRUE(displays);
  EXPECT_EQ((*displays)[0].width, 1024u);
  EXPECT_EQ((*displays)[0].height, 768u);
  b->remove_reconfiguration_callback(note_reconfig, &calls);
  int seen;
  {
    std::lock_guard lk(g_mu);
    seen = calls;
  }
  ASSERT_TRUE(resize_screen(x.d, 800, 600));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lk(g_mu);
  EXPECT_EQ(calls, seen) << "no call after removal";
  (void)g_calls;
}

TEST(X11Capture, NoDisplayMeansNoShareableContent) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":999", 1);
  auto b = make_x11_capture_backend();
  auto displays = b->shareable_displays();
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(displays);
}

}  // namespace

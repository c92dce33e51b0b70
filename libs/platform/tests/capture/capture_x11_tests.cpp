#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include "drovane/base/log.h"
#include "drovane/platform/capture.h"
#include "drovane/testing/xvfb.h"

using namespace drovane::platform;
using namespace drovane::testing::xvfb;
using drovane::testing::wait_until;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  std::vector<uint8_t> last;          // packed copy of the last frame
  std::vector<Clock::time_point> at;  // when each frame arrived
  std::atomic<int> calls_after_stop{0};
  std::atomic<bool> stopped{false};

  OutputHandler handler() {
    return [this](const CaptureSample& s, OutputType) {
      if (stopped) ++calls_after_stop;
      if (!s.pixels || !s.status || *s.status != uint32_t(FrameStatus::Complete)) return;
      std::lock_guard lk(mu);
      ++frames;
      at.push_back(Clock::now());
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
  std::vector<Clock::time_point> times() {
    std::lock_guard lk(mu);
    return at;
  }
  std::array<uint8_t, 3> pixel(uint32_t x, uint32_t y) {
    std::lock_guard lk(mu);
    if (x >= width || y >= height) return {0, 0, 0};
    const uint8_t* p = last.data() + (size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The stream is declared last so that it stops before its collector goes.
struct Started {
  std::unique_ptr<Collector> frames = std::make_unique<Collector>();
  std::unique_ptr<CaptureStream> stream;
};

// A stream of the whole 1280x800 screen, started, its first picture taken.
Started start_stream(bool cursor) {
  Started s;
  auto b = make_x11_capture_backend();
  auto st = b->create_stream(b->main_display_id(), {1280, 800, cursor});
  EXPECT_TRUE(st);
  if (!st) return s;
  s.stream = std::move(*st);
  EXPECT_TRUE(s.stream->add_output(OutputType::Screen, s.frames->handler()));
  EXPECT_TRUE(s.stream->start());
  EXPECT_TRUE(wait_until([&] { return s.frames->count() > 0; }));
  return s;
}

bool shows_colour(Collector& c, uint32_t x, uint32_t y, uint32_t rgb) {
  auto p = c.pixel(x, y);
  return std::abs(int(p[2]) - int((rgb >> 16) & 255)) < 8 && std::abs(int(p[1]) - int((rgb >> 8) & 255)) < 8 &&
         std::abs(int(p[0]) - int(rgb & 255)) < 8;
}

// Pixels of the last frame that differ from the screen as the server reads
// it now, leaving out the box `skip` (x0, y0, x1, y1).
int differences_from_screen(Display* d, Collector& c, std::array<int, 4> skip = {0, 0, 0, 0}) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, 1280, 800, AllPlanes, ZPixmap);
  if (!img) return -1;
  int diff = 0;
  std::lock_guard lk(c.mu);
  if (c.width != 1280 || c.height != 800) diff = -1;
  for (int y = 0; y < 800 && diff >= 0; ++y)
    for (int x = 0; x < 1280; ++x) {
      if (x >= skip[0] && x < skip[2] && y >= skip[1] && y < skip[3]) continue;
      const uint8_t* a = c.last.data() + (size_t(y) * 1280 + x) * 4;
      const auto* b = reinterpret_cast<const uint8_t*>(img->data) + size_t(y) * img->bytes_per_line + x * 4;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++diff;
    }
  XDestroyImage(img);
  return diff;
}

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

// In every way of learning of changes: the server's damage notices with row
// bands or with whole grabs, and the timer-and-digest fallback.
void stream_delivers_scaled_frames_and_stops_cleanly(const char* how) {
  SCOPED_TRACE(how);
  ScopedEnv mode("DROVANE_CAPTURE_MODE", how);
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
  // A change on the screen goes out.
  solid_window(x.d, 0, 0, 640, 800, 0x0000ff);
  EXPECT_TRUE(wait_until([&] {
    auto p = c.pixel(100, 200);
    return p[0] > 240 && p[1] < 20 && p[2] < 20;
  }));
  ASSERT_TRUE((*s)->stop());
  c.stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  warp_pointer(x.d, 100, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.calls_after_stop.load(), 0);
}

TEST(X11Capture, StreamDeliversScaledFramesOfTheScreenAndStopsCleanly) {
  for (const char* how : {"damage", "damage-whole", "poll"}) stream_delivers_scaled_frames_and_stops_cleanly(how);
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
  ASSERT_TRUE((*s)->stop());  // before the collector goes
}

// After a quiet spell a change is read at once, not at the next tick of a
// timer: with a 1.5 s frame interval it arrives long before a tick would.
TEST(X11CaptureDamage, ChangeAfterAQuietSpellGoesOutAtOnce) {
  ScopedEnv mode("DROVANE_CAPTURE_MODE", nullptr);
  ScopedEnv interval("DROVANE_CAPTURE_INTERVAL_MS", "1500");
  XConn x;
  Window w = solid_window(x.d, 0, 0, 1280, 800, 0x202020);
  auto s = start_stream(false);
  ASSERT_TRUE(s.stream);
  for (uint32_t colour : {0xc00000u, 0x00c000u}) {
    std::this_thread::sleep_for(1600ms);
    const int before = s.frames->count();
    XSetWindowBackground(x.d, w, colour);
    XClearWindow(x.d, w);
    XSync(x.d, False);
    const auto t0 = Clock::now();
    ASSERT_TRUE(wait_until([&] { return shows_colour(*s.frames, 600, 400, colour); }, 5000ms, 1ms));
    EXPECT_LT(Clock::now() - t0, 700ms) << "read at once, not one interval later";
    EXPECT_EQ(s.frames->count(), before + 1);
  }
}

// Changes quicker than the frame rate are taken together: at most one grab
// per interval, and the last change is in the last picture. Then a still
// screen sends nothing.
TEST(X11CaptureDamage, QuickChangesAreTakenTogetherAtTheRateAndAStillScreenSendsNothing) {
  ScopedEnv mode("DROVANE_CAPTURE_MODE", nullptr);
  ScopedEnv interval("DROVANE_CAPTURE_INTERVAL_MS", "300");
  XConn x;
  Window w = solid_window(x.d, 0, 0, 1280, 800, 0x202020);
  auto s = start_stream(false);
  ASSERT_TRUE(s.stream);
  std::this_thread::sleep_for(400ms);
  const int before = s.frames->count();
  const auto t0 = Clock::now();
  int changes = 0;
  uint32_t colour = 0;
  while (Clock::now() - t0 < 1500ms) {
    colour = (changes % 2) ? 0x0000c0u : 0xc0c000u;
    XSetWindowBackground(x.d, w, colour);
    XClearWindow(x.d, w);
    XSync(x.d, False);
    ++changes;
    std::this_thread::sleep_for(10ms);
  }
  const auto t1 = Clock::now();
  ASSERT_TRUE(wait_until([&] { return shows_colour(*s.frames, 600, 400, colour); }));
  auto times = s.frames->times();
  const int during = int(times.size()) - before;
  const int most = int((t1 - t0) / 300ms) + 2;
  EXPECT_GE(changes, 20);
  EXPECT_GE(during, 2);
  EXPECT_LE(during, most + 1) << changes << " changes";
  for (size_t i = size_t(before) + 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 150ms) << "picture " << i;
  // Still: at most one late picture of the last change, then nothing.
  std::this_thread::sleep_for(700ms);
  const int settled = s.frames->count();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(s.frames->count(), settled);
}

// Only the damaged rows are read again, into the whole picture kept between
// grabs: after windows come, move and go, the frame is the screen as the
// server has it, pixel for pixel; a moving pointer leaves no trace behind.
TEST(X11CaptureDamage, PartialReadsKeepTheWholePictureRight) {
  ScopedEnv mode("DROVANE_CAPTURE_MODE", nullptr);
  XConn x;
  solid_window(x.d, 0, 0, 1280, 800, 0x405060);
  warp_pointer(x.d, 1275, 795);
  auto s = start_stream(false);
  ASSERT_TRUE(s.stream);
  Window a = solid_window(x.d, 100, 50, 200, 30, 0xff0000);
  Window b = solid_window(x.d, 700, 600, 300, 120, 0x00ff00);
  solid_window(x.d, 20, 400, 40, 2, 0xffffff);
  EXPECT_TRUE(wait_until([&] { return differences_from_screen(x.d, *s.frames) == 0; }));
  XMoveWindow(x.d, a, 900, 90);
  XUnmapWindow(x.d, b);
  XSync(x.d, False);
  EXPECT_TRUE(wait_until([&] { return differences_from_screen(x.d, *s.frames) == 0; }));
  XMoveResizeWindow(x.d, a, 0, 790, 1280, 10);
  XSync(x.d, False);
  EXPECT_TRUE(wait_until([&] { return differences_from_screen(x.d, *s.frames) == 0; }));

  auto p = start_stream(true);
  ASSERT_TRUE(p.stream);
  for (int i = 0; i < 6; ++i) {
    const int px = 200 + i * 150, py = 150 + i * 90;
    warp_pointer(x.d, px, py);
    // Everything but the pointer's own box is the screen.
    EXPECT_TRUE(wait_until([&] {
      return differences_from_screen(x.d, *p.frames, {px - 40, py - 40, px + 40, py + 40}) == 0;
    })) << "pointer at "
        << px << "," << py;
  }
  // A change under a pointer that stays: the pointer is drawn again on the
  // new picture (some of its box differs from the screen), the rest is the
  // screen.
  const int px = 200 + 5 * 150, py = 150 + 5 * 90;
  solid_window(x.d, px - 100, py - 20, 300, 60, 0x00ffff);
  EXPECT_TRUE(wait_until([&] {
    return differences_from_screen(x.d, *p.frames, {px - 40, py - 40, px + 40, py + 40}) == 0 &&
           differences_from_screen(x.d, *p.frames) > 0 && shows_colour(*p.frames, px + 150, py, 0x00ffff);
  }));
}

// Injected pointer motion (as the session's input does it) is noticed at
// once on a still screen, without waiting for the slow look at the pointer.
TEST(X11CaptureDamage, InjectedPointerMotionGoesOutAtOnce) {
  ScopedEnv mode("DROVANE_CAPTURE_MODE", nullptr);
  XConn x;
  solid_window(x.d, 0, 0, 1280, 800, 0x000000);
  warp_pointer(x.d, 100, 100);
  auto s = start_stream(true);
  ASSERT_TRUE(s.stream);
  for (int i = 1; i <= 5; ++i) {
    std::this_thread::sleep_for(600ms);
    const int before = s.frames->count();
    XTestFakeMotionEvent(x.d, -1, 100 + 200 * i, 100 + 120 * i, CurrentTime);
    XSync(x.d, False);
    const auto t0 = Clock::now();
    ASSERT_TRUE(wait_until([&] { return s.frames->count() > before; }, 5000ms, 1ms));
    // The slow look alone (every 500 ms) would miss this for most moves.
    EXPECT_LT(Clock::now() - t0, 200ms) << "move " << i;
  }
}

std::mutex g_log_mu;
std::vector<std::string> g_log_lines;
void keep_log_line(std::string_view tag, std::string_view message) {
  std::lock_guard lk(g_log_mu);
  g_log_lines.push_back(std::string(tag) + " " + std::string(message));
}

// Under a server without DAMAGE (the ctest entry that starts Xvfb with the
// extension off) the timer-and-digest grab takes over, said once in the log.
TEST(X11CaptureWithoutDamage, FallsBackToTheTimedGrabAndSaysSoOnce) {
  XConn x;
  int ev = 0, er = 0;
  if (XDamageQueryExtension(x.d, &ev, &er)) GTEST_SKIP() << "this server has DAMAGE";
  ScopedEnv mode("DROVANE_CAPTURE_MODE", nullptr);
  drovane::base::set_log_function(keep_log_line);
  Window w = solid_window(x.d, 0, 0, 1280, 800, 0x101010);
  for (uint32_t colour : {0x00a0a0u, 0xa000a0u}) {
    auto s = start_stream(false);
    ASSERT_TRUE(s.stream);
    XSetWindowBackground(x.d, w, colour);
    XClearWindow(x.d, w);
    XSync(x.d, False);
    EXPECT_TRUE(wait_until([&] { return shows_colour(*s.frames, 10, 10, colour); }));
    std::this_thread::sleep_for(300ms);
    const int settled = s.frames->count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.frames->count(), settled) << "a still screen sends nothing";
  }
  drovane::base::set_log_function(nullptr);
  std::lock_guard lk(g_log_mu);
  ASSERT_EQ(g_log_lines.size(), 1u);
  EXPECT_NE(g_log_lines[0].find("DAMAGE"), std::string::npos);
}

int g_calls = 0;
uint32_t g_flags = 0;
std::mutex g_mu;
void note_reconfig(DisplayId, uint32_t flags, void* user) {
  std::lock_guard lk(g_mu);
  ++*static_cast<int*>(user);
  g_flags = flags;
}

// Last in this binary (its own suite, defined last): it shrinks the screen.
TEST(X11CaptureZZ, RandrResizeIsAReconfiguration) {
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
  {
    std::lock_guard lk(g_mu);
    EXPECT_EQ(calls, seen) << "no call after removal";
  }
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

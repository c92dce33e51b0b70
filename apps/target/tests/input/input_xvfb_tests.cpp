// The input thread against a real X server: XTest injection seen by another
// X client.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "drovane/base/channel.h"
#include "drovane/base/thread.h"
#include "drovane/base/time.h"
#include "drovane/platform/desktop.h"
#include "drovane/testing/x_event_log.h"
#include "input/input_injector.h"
#include "input/input_route.h"

using namespace drovane::target;
using namespace drovane::protocol;
using drovane::testing::XEventLog;
using drovane::testing::XRecord;
using namespace std::chrono_literals;

namespace {

// Xvfb resets itself whenever its last client leaves, which would drop the
// keyboard mapping and refuse connections for a moment between tests: one
// connection stays open for the whole run.
struct KeepServer : ::testing::Environment {
  // Held from environment SetUp to TearDown, so the X server keeps at least one client between
  // tests.
  Display* dpy = nullptr;
  void SetUp() override { dpy = XOpenDisplay(nullptr); }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
};
// Registering at static-initialisation time makes gtest run KeepServer::SetUp before the first
// test; gtest owns the object, so the returned pointer is kept only to force the call.
[[maybe_unused]] auto* const keep_server = ::testing::AddGlobalTestEnvironment(new KeepServer);

// Each test gets a fresh injection thread reading from ch, fed through route. xlog records what a
// separate X client sees.
struct InputThread : ::testing::Test {
  // The thread's lambda holds its own shared_ptr copies of ch, last and desktop, so they stay
  // alive until the thread returns.
  std::shared_ptr<InputChannel> ch = std::make_shared<InputChannel>();
  std::shared_ptr<LastInputMs> last = std::make_shared<LastInputMs>(0);
  std::shared_ptr<drovane::platform::Desktop> desktop = drovane::platform::make_system_desktop();
  InputRoute route;
  std::optional<std::thread> thread;
  XEventLog xlog;

  void SetUp() override {
    while (drovane::base::monotonic_ms() == 0) std::this_thread::sleep_for(1ms);
    thread = drovane::base::spawn_named(
        "drovane-mac-input", [c = ch, l = last, d = desktop] { run_input_injection(c, l, 1, d->open_event_source()); });
    ASSERT_TRUE(thread);
    // Injection is only reachable once this forwarder is installed; until then route.forward has
    // nowhere to deliver.
    route.replace(std::make_unique<ChannelInputForwarder>(ch));
  }
  void TearDown() override { stop(); }
  // The route is cleared before the join because clearing it is what lets the thread return;
  // joining first would block. The joinable check makes TearDown harmless after a test has already
  // called stop().
  void stop() {
    route.clear();
    if (thread && thread->joinable()) thread->join();
  }
  // Because this is a void helper, ASSERT_TRUE only returns from send; the calling test keeps
  // running after a failed forward.
  void send(const std::string& m) {
    ASSERT_TRUE(route.forward(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())));
  }
  // Reads the pointer's root-window coordinates on xlog's own connection, not the injector's.
  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(xlog.display(), DefaultRootWindow(xlog.display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // Injection runs on another thread, so this polls every 10 ms for up to 20 s instead of checking
  // once.
  bool wait_pointer(int x, int y) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pointer() == std::pair{x, y}) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<unsigned long> pressed_keysyms() {
    std::vector<unsigned long> out;
    for (const auto& r : xlog.of_type(KeyPress)) out.push_back(r.keysym);
    return out;
  }
};

std::string run(const char* cmd) {
  std::string out;
  if (FILE* f = popen(cmd, "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

}  // namespace

TEST_F(InputThread, MoveToTheMiddleLandsOnTheScreenCentre) {
  const int w = DisplayWidth(xlog.display(), 0), h = DisplayHeight(xlog.display(), 0);
  // Xvfb starts with the pointer in the middle: go to a corner first.
  send(encode_mouse_move(0.0f, 0.0f));
  ASSERT_TRUE(wait_pointer(0, 0));
  // Resetting last to 0 lets the check below prove that this second move stamped it.
  last->store(0);
  send(encode_mouse_move(0.5f, 0.5f));
  // Normalised coordinates map onto 0..w-1. For w = 1024: lround(1023 × 0.5) = lround(511.5) =
  // 512.
  const int cx = static_cast<int>(std::lround((w - 1) * 0.5)), cy = static_cast<int>(std::lround((h - 1) * 0.5));
  ASSERT_TRUE(wait_pointer(cx, cy));
  EXPECT_GT(last->load(), 0u);
  // Cross-checks the position with an independent X client. Stderr is merged so any error text
  // shows up in the failure message.
  const std::string loc = run("/usr/bin/xdotool getmouselocation 2>&1");
  EXPECT_NE(loc.find("x:" + std::to_string(cx) + " y:" + std::to_string(cy)), std::string::npos) << loc;

  // Out-of-range values clamp to the screen edges: 1.5 gives w-1 and -1.0 gives 0.
  send(encode_mouse_move(1.5f, -1.0f));
  EXPECT_TRUE(wait_pointer(w - 1, 0));
}

TEST_F(InputThread, ShortcutArrivesWithControlHeld) {
  send(encode_key_down(0x11));  // agent's Ctrl → Command → X Control
  send(encode_key_down(0x43));
  send(encode_key_up(0x43));
  send(encode_key_up(0x11));
  // Waiting for both releases means all four events have arrived. Exactly four confirms nothing
  // extra was injected.
  ASSERT_TRUE(xlog.wait_count(KeyRelease, 2));
  const auto keys = xlog.keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].type, KeyPress);
  EXPECT_EQ(keys[0].keysym, static_cast<unsigned long>(XK_Control_L));
  EXPECT_EQ(keys[1].type, KeyPress);
  EXPECT_EQ(keys[1].keysym, static_cast<unsigned long>(XK_c));
  // The c press must carry the Control modifier in its state, so X clients see a real Ctrl+C.
  EXPECT_TRUE(keys[1].state & ControlMask);
  EXPECT_EQ(keys[2].type, KeyRelease);
  EXPECT_EQ(keys[2].keysym, static_cast<unsigned long>(XK_c));
  EXPECT_EQ(keys[3].type, KeyRelease);
  EXPECT_EQ(keys[3].keysym, static_cast<unsigned long>(XK_Control_L));
}

TEST_F(InputThread, TypeTextWithKoreanAndEmoji) {
  send(encode_type_text("aé한\xF0\x9F\x98\x80\nZ"));
  ASSERT_TRUE(xlog.wait_count(KeyRelease, 6));
  // Latin-1 characters arrive as their own keysym value (é → 0xE9). Others arrive as 0x01000000
  // plus the code point (한 U+D55C → 0x0100D55C). A newline becomes XK_Return.
  EXPECT_EQ(pressed_keysyms(), (std::vector<unsigned long>{'a', 0xE9, 0x0100D55C, 0x0101F600, XK_Return, 'Z'}));
  // Each character is pressed and released before the next.
  const auto keys = xlog.keys();
  ASSERT_EQ(keys.size(), 12u);
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_EQ(keys[i].type, KeyPress);
    EXPECT_EQ(keys[i + 1].type, KeyRelease);
    // Press and release of each character use the same keycode.
    EXPECT_EQ(keys[i].detail, keys[i + 1].detail);
  }
}

TEST_F(InputThread, ClicksDoubleClicksAndWheel) {
  send(encode_mouse_move(0.25f, 0.25f));
  for (int i = 0; i < 2; ++i) {  // a double-click
    send(encode_mouse_down(0.25f, 0.25f, 0));
    send(encode_mouse_up(0.25f, 0.25f, 0));
  }
  send(encode_mouse_down(0.75f, 0.75f, 1));
  send(encode_mouse_up(0.75f, 0.75f, 1));
  send(encode_mouse_button(2, true));
  send(encode_mouse_button(2, false));
  send(encode_scroll(-2));
  send(encode_scroll(1));
  ASSERT_TRUE(xlog.wait_count(ButtonRelease, 7));
  std::vector<unsigned> presses;
  for (const auto& r : xlog.of_type(ButtonPress)) presses.push_back(r.detail);
  // Button indexes 0, 1 and 2 become X buttons 1, 3 and 2. Scroll -2 gives two presses of button 5
  // and scroll 1 one press of button 4. That makes 7 releases: 4 clicks plus 3 wheel ticks.
  EXPECT_EQ(presses, (std::vector<unsigned>{1, 1, 3, 2, 5, 5, 4}));
  const auto p = xlog.of_type(ButtonPress);
  const int w = DisplayWidth(xlog.display(), 0), h = DisplayHeight(xlog.display(), 0);
  EXPECT_EQ(p[0].x, static_cast<int>(std::lround((w - 1) * 0.25)));
  EXPECT_EQ(p[0].y, static_cast<int>(std::lround((h - 1) * 0.25)));
  EXPECT_EQ(p[2].x, static_cast<int>(std::lround((w - 1) * 0.75)));
  // encode_mouse_button carries no position, so its press lands where the previous mouse_up left
  // the pointer (0.75).
  EXPECT_EQ(p[3].x, p[2].x);  // MouseButton stays at the last position
}

TEST_F(InputThread, EndingTheThreadReleasesHeldKeysAndButtons) {
  send(encode_key_down(0x10));
  send(encode_key_down(0x41));
  send(encode_mouse_down(0.5f, 0.5f, 0));
  ASSERT_TRUE(xlog.wait_count(ButtonPress, 1));
  ASSERT_TRUE(xlog.wait_count(KeyPress, 2));
  // Nothing was released before stopping. Every release checked below must come from the thread's
  // own clean-up on exit.
  stop();
  ASSERT_TRUE(xlog.wait_count(ButtonRelease, 1));
  ASSERT_TRUE(xlog.wait_count(KeyRelease, 2));
  std::vector<unsigned long> released;
  for (const auto& r : xlog.of_type(KeyRelease)) released.push_back(r.keysym);
  // Releases come in the same order as the presses: Shift, then a.
  EXPECT_EQ(released, (std::vector<unsigned long>{XK_Shift_L, XK_a}));
  // Nothing stays down in the server.
  char keymap[32];
  XQueryKeymap(xlog.display(), keymap);
  // XQueryKeymap fills 32 bytes, one bit for each of 256 keycodes. All bits must be zero.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(keymap[i], 0) << i;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(xlog.display(), DefaultRootWindow(xlog.display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask), 0u);
}

// start_input_thread hands back no thread to join, so the thread is found by name in
// /proc/self/task.
TEST(StartInputThread, RunsDetachedUnderItsNameAndEndsWithTheRoute) {
  XEventLog xlog;
  InputRoute route;
  auto last = std::make_shared<LastInputMs>(0);
  auto thread_running = [] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(e.path() / "comm");
      std::string name;
      std::getline(f, name);
      // Linux cuts thread names to 15 characters, so "drovane-mac-input" shows up as
      // "drovane-mac-inp".
      if (name == "drovane-mac-inp") return true;
    }
    return false;
  };
  ASSERT_TRUE(start_input_thread(route, last, 1, drovane::platform::make_system_desktop()));
  const std::string m = encode_key_down(0x10);
  ASSERT_TRUE(route.forward(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())));
  ASSERT_TRUE(xlog.wait_count(KeyPress, 1));
  EXPECT_TRUE(thread_running());
  // Clearing the route is the only stop signal here. The thread must release the held Shift and
  // then exit on its own.
  route.clear();
  ASSERT_TRUE(xlog.wait_count(KeyRelease, 1));
  EXPECT_EQ(xlog.of_type(KeyRelease)[0].keysym, static_cast<unsigned long>(XK_Shift_L));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (thread_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(thread_running());
}

// The XTest event source seen from another X client.
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "drovane/platform/input.h"
#include "drovane/testing/x_event_log.h"
#include "x11/input_keymap.h"

using namespace drovane::platform;
using drovane::testing::XEventLog;
using namespace std::chrono_literals;

namespace {

// Xvfb resets itself (keymap included) whenever its last client leaves.
struct KeepServer : ::testing::Environment {
  Display* dpy = nullptr;
  void SetUp() override { dpy = XOpenDisplay(nullptr); }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
};
[[maybe_unused]] auto* const keep_server = ::testing::AddGlobalTestEnvironment(new KeepServer);

std::vector<KeySym> mapping_of(Display* d, KeyCode kc) {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, kc, 1, &per);
  std::vector<KeySym> out(syms, syms + per);
  XFree(syms);
  return out;
}

}  // namespace

TEST(XTestSource, BoundsAreTheRootWindow) {
  auto src = create_event_source();
  ASSERT_TRUE(src);
  XEventLog xlog;
  const DisplayRect want{0, 0, static_cast<double>(DisplayWidth(xlog.display(), 0)),
                         static_cast<double>(DisplayHeight(xlog.display(), 0))};
  EXPECT_EQ(src->display_bounds(1), want);
}

TEST(XTestSource, PointerFollowsMovesAndDrags) {
  auto src = create_event_source();
  ASSERT_TRUE(src);
  XEventLog xlog;
  auto where = [&] {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(xlog.display(), DefaultRootWindow(xlog.display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair{rx, ry};
  };
  // post() waits for the server, so the pointer is there when it returns.
  src->post(make_mouse_event(EventType::MouseMoved, {10.4, 20.6}, MouseButton::Left));
  EXPECT_EQ(where(), (std::pair{10, 21}));
  src->post(make_mouse_event(EventType::LeftMouseDragged, {300, 200}, MouseButton::Left));
  EXPECT_EQ(where(), (std::pair{300, 200}));
  // A button event carries its own position.
  src->post(make_mouse_event(EventType::RightMouseDown, {50, 60}, MouseButton::Right));
  src->post(make_mouse_event(EventType::RightMouseUp, {55, 60}, MouseButton::Right));
  ASSERT_TRUE(xlog.wait_count(ButtonRelease, 1));
  auto presses = xlog.of_type(ButtonPress);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].detail, 3u);
  EXPECT_EQ(std::pair(presses[0].x, presses[0].y), (std::pair{50, 60}));
  EXPECT_EQ(xlog.of_type(ButtonRelease)[0].x, 55);
}

TEST(XTestSource, WheelBecomesButtonsFourToSevenAndIsBounded) {
  auto src = create_event_source();
  ASSERT_TRUE(src);
  XEventLog xlog;
  src->post(make_scroll_wheel_event(ScrollUnit::Line, 1, 6));      // two notches up
  src->post(make_scroll_wheel_event(ScrollUnit::Line, 1, -1));     // one notch down
  src->post(make_scroll_wheel_event(ScrollUnit::Line, 2, 0, 3));   // left
  src->post(make_scroll_wheel_event(ScrollUnit::Line, 2, 0, -3));  // right
  ASSERT_TRUE(xlog.wait_count(ButtonRelease, 5));
  std::vector<unsigned> b;
  for (const auto& r : xlog.of_type(ButtonPress)) b.push_back(r.detail);
  EXPECT_EQ(b, (std::vector<unsigned>{4, 4, 5, 6, 7}));

  // The largest amount the injector can produce stays a bounded burst.
  xlog.clear();
  const auto t0 = std::chrono::steady_clock::now();
  src->post(make_scroll_wheel_event(ScrollUnit::Line, 1, INT32_MIN));
  ASSERT_TRUE(xlog.wait_count(ButtonRelease, 100));
  EXPECT_FALSE(xlog.wait_count(ButtonRelease, 101, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(XTestSource, EveryInjectableMacKeyHasAnXKey) {
  // Every macOS code the injector can post resolves to an X key, either in
  // the server's keymap or through a spare key code.
  const std::uint16_t codes[] = {
      0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E, 0x2D, 0x1F, 0x23, 0x0C, 0x0F,
      0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06, 0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19,
      0x33, 0x30, 0x24, 0x35, 0x31, 0x74, 0x79, 0x77, 0x73, 0x7B, 0x7E, 0x7C, 0x7D, 0x72, 0x75, 0x38, 0x37, 0x3A,
      0x39, 0x3B, 0x3E, 0x3C, 0x36, 0x3D, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C, 0x43, 0x45,
      0x4E, 0x41, 0x4B, 0x47, 0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B,
      0x71, 0x4A, 0x49, 0x48, 0x29, 0x18, 0x2B, 0x1B, 0x2F, 0x2C, 0x32, 0x21, 0x2A, 0x1E, 0x27};
  for (std::uint16_t c : codes) EXPECT_TRUE(drovane::platform::x11::keysym_for_mac_keycode(c)) << std::hex << c;
  EXPECT_EQ(drovane::platform::x11::keysym_for_mac_keycode(0x37), static_cast<std::uint32_t>(XK_Control_L));
  EXPECT_EQ(drovane::platform::x11::keysym_for_mac_keycode(0x3B), static_cast<std::uint32_t>(XK_Super_L));
  EXPECT_FALSE(drovane::platform::x11::keysym_for_mac_keycode(0x0A));

  auto src = create_event_source();
  ASSERT_TRUE(src);
  XEventLog xlog;
  for (std::uint16_t c : codes) {
    // Caps and Num Lock would change later keys' state; skip locking keys.
    if (c == 0x39 || c == 0x47) continue;
    src->post(make_keyboard_event(c, true));
    src->post(make_keyboard_event(c, false));
  }
  const std::size_t n = std::size(codes) - 2;
  ASSERT_TRUE(xlog.wait_count(KeyRelease, n));
  auto presses = xlog.of_type(KeyPress);
  ASSERT_EQ(presses.size(), n);
  std::size_t i = 0;
  for (std::uint16_t c : codes) {
    if (c == 0x39 || c == 0x47) continue;
    EXPECT_EQ(presses[i++].keysym, *drovane::platform::x11::keysym_for_mac_keycode(c)) << std::hex << c;
  }
}

TEST(XTestSource, TextKeysUseSpareCodesThatAreEmptiedAfterwards) {
  XEventLog xlog;
  std::vector<KeyCode> used;
  {
    auto src = create_event_source();
    ASSERT_TRUE(src);
    const std::u16string text[] = {u"가", u"\xD83D\xDE00", u"x", u"é"};
    for (const auto& t : text) {
      Event down = make_keyboard_event(0, true);
      keyboard_set_unicode_string(down, t);
      Event up = make_keyboard_event(0, false);
      keyboard_set_unicode_string(up, t);
      src->post(down);
      src->post(up);
    }
    ASSERT_TRUE(xlog.wait_count(KeyRelease, 4));
    std::vector<unsigned long> syms;
    for (const auto& r : xlog.of_type(KeyPress)) {
      syms.push_back(r.keysym);
      used.push_back(static_cast<KeyCode>(r.detail));
    }
    EXPECT_EQ(syms, (std::vector<unsigned long>{0x0100AC00, 0x0101F600, 'x', 0xE9}));
    // Both levels type the character, so a held Shift does not change it.
    EXPECT_EQ(mapping_of(xlog.display(), used[0]).at(1), 0x0100AC00ul);
  }
  for (KeyCode kc : used)
    for (KeySym s : mapping_of(xlog.display(), kc)) EXPECT_EQ(s, static_cast<KeySym>(NoSymbol)) << int(kc);
}

TEST(XTestSource, NoDisplayNoSource) {
  const char* d = std::getenv("DISPLAY");
  std::string saved = d ? d : "";
  setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(create_event_source());
  setenv("DISPLAY", saved.c_str(), 1);
}

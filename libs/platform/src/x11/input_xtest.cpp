// Event posting on X11 through XTest: the events enter the server as if they
// came from the core pointer and keyboard.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "drovane/base/log.h"
#include "drovane/platform/input.h"
#include "x11/input_keymap.h"

namespace drovane::platform {

namespace {

// X wheel buttons: one click scrolls about three lines in common toolkits,
// which is what one notch of the agent's wheel means.
constexpr int kLinesPerWheelClick = 3;
// A wheel event of any size must not keep the thread busy for long.
constexpr std::int64_t kMaxWheelClicks = 100;
// Text typed through keysyms with no key of their own uses a few spare key
// codes in turn, so a client that reads its events late still resolves a
// recent character with the mapping it was typed with.
constexpr std::size_t kMaxScratchKeycodes = 16;

std::vector<char32_t> code_points_of(const std::u16string& units) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      continue;  // lone surrogate: nothing to type
    } else {
      out.push_back(u);
    }
  }
  return out;
}

class XTestEventSource final : public EventSource {
 public:
  explicit XTestEventSource(Display* dpy) : dpy_(dpy) {
    find_scratch_keycodes();
    unsigned char map[32];
    buttons_ = XGetPointerMapping(dpy_, map, sizeof map);
  }

  ~XTestEventSource() override {
    // Keys typed through the spare codes are released by now; give the codes
    // back their empty mapping.
    for (KeyCode kc : scratch_used_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, kc, 2, none, 1);
    }
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
  }

  void post(const Event& e) override {
    switch (e.type) {
      case EventType::MouseMoved:
      case EventType::LeftMouseDragged:
      case EventType::RightMouseDragged:
      case EventType::OtherMouseDragged:
        move_to(e.location);
        break;
      case EventType::LeftMouseDown:
      case EventType::RightMouseDown:
      case EventType::OtherMouseDown:
        move_to(e.location);
        XTestFakeButtonEvent(dpy_, x_button(e.button), True, CurrentTime);
        break;
      case EventType::LeftMouseUp:
      case EventType::RightMouseUp:
      case EventType::OtherMouseUp:
        move_to(e.location);
        XTestFakeButtonEvent(dpy_, x_button(e.button), False, CurrentTime);
        break;
      case EventType::ScrollWheel:
        scroll(e);
        break;
      case EventType::KeyDown:
      case EventType::KeyUp:
        key(e);
        break;
    }
    XSync(dpy_, False);
    drain_events();
  }

  std::optional<DisplayRect> display_bounds(DisplayId) override {
    // The capture on X11 is of the whole root window, so every display id
    // the capture hands out maps onto the root window.
    int screen = DefaultScreen(dpy_);
    return DisplayRect{0, 0, static_cast<double>(DisplayWidth(dpy_, screen)),
                       static_cast<double>(DisplayHeight(dpy_, screen))};
  }

 private:
  static unsigned x_button(MouseButton b) {
    switch (b) {
      case MouseButton::Left:
        return 1;
      case MouseButton::Center:
        return 2;
      case MouseButton::Right:
        return 3;
    }
    return 1;
  }

  // The server tells every client about keymap changes (ours included);
  // nobody else reads this connection, so take them off the queue here.
  void drain_events() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // The key code that types `sym` at its first level. Keypad digits sit at
  // the second level behind Num Lock on X, while the keypad always types
  // digits on the keyboard the agent's codes describe: such keys go through
  // a spare code.
  KeyCode keycode_for(std::uint32_t sym) {
    KeyCode kc = XKeysymToKeycode(dpy_, sym);
    if (kc != 0 && XkbKeycodeToKeysym(dpy_, kc, 0, 0) == sym) return kc;
    return scratch_for(sym);
  }

  void move_to(DisplayPoint p) {
    auto to_int = [](double v) {
      if (!std::isfinite(v)) return 0;
      return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    };
    XTestFakeMotionEvent(dpy_, -1, to_int(p.x), to_int(p.y), CurrentTime);
  }

  void click_wheel(unsigned button, std::int64_t clicks) {
    if (static_cast<int>(button) > buttons_) return;
    for (std::int64_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  }

  static std::int64_t clicks_for(std::int32_t amount, ScrollUnit unit) {
    std::int64_t a = std::llabs(static_cast<std::int64_t>(amount));
    if (a == 0) return 0;
    std::int64_t per_click = unit == ScrollUnit::Line ? kLinesPerWheelClick : kLinesPerWheelClick * 10;
    return std::min<std::int64_t>((a + per_click - 1) / per_click, kMaxWheelClicks);
  }

  void scroll(const Event& e) {
    // Buttons 4/5 are up/down, 6/7 left/right.
    if (e.wheel_count >= 1 && e.wheel1 != 0) click_wheel(e.wheel1 > 0 ? 4 : 5, clicks_for(e.wheel1, e.scroll_unit));
    if (e.wheel_count >= 2 && e.wheel2 != 0) click_wheel(e.wheel2 > 0 ? 6 : 7, clicks_for(e.wheel2, e.scroll_unit));
  }

  void key(const Event& e) {
    const bool down = e.type == EventType::KeyDown;
    if (!e.unicode.empty()) {
      if (down) {
        std::vector<KeyCode> pressed;
        for (char32_t cp : code_points_of(e.unicode)) {
          KeyCode kc = scratch_for(x11::keysym_for_code_point(cp));
          if (kc == 0) continue;
          XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
          pressed.push_back(kc);
        }
        typed_[e.unicode] = std::move(pressed);
      } else {
        auto it = typed_.find(e.unicode);
        if (it == typed_.end()) return;
        for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) XTestFakeKeyEvent(dpy_, *r, False, CurrentTime);
        typed_.erase(it);
      }
      return;
    }
    if (down) {
      auto sym = x11::keysym_for_mac_keycode(e.keycode);
      if (!sym) return;
      KeyCode kc = keycode_for(*sym);
      if (kc == 0) return;
      pressed_keys_[e.keycode] = kc;
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    } else {
      auto it = pressed_keys_.find(e.keycode);
      KeyCode kc = 0;
      if (it != pressed_keys_.end()) {
        kc = it->second;
        pressed_keys_.erase(it);
      } else if (auto sym = x11::keysym_for_mac_keycode(e.keycode)) {
        // Not pressed through us: release the key that would type it.
        kc = XKeysymToKeycode(dpy_, *sym);
      }
      if (kc != 0) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }
  }

  void find_scratch_keycodes() {
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(dpy_, &min_kc, &max_kc);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!syms) return;
    // Take the highest free codes: they are the least likely to be bound.
    for (int kc = max_kc; kc >= min_kc && scratch_.size() < kMaxScratchKeycodes; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (syms[(kc - min_kc) * per + i] != NoSymbol) empty = false;
      if (empty) scratch_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(syms);
  }

  // A spare key code that now types `sym` (0 when there is none).
  KeyCode scratch_for(std::uint32_t sym) {
    if (scratch_.empty()) {
      if (!warned_no_scratch_) base::debug_log("input", "빈 키 코드가 없어 문자 입력 불가 (X11)");
      warned_no_scratch_ = true;
      return 0;
    }
    KeyCode kc = scratch_[next_scratch_++ % scratch_.size()];
    KeySym pair[2] = {static_cast<KeySym>(sym), static_cast<KeySym>(sym)};
    XChangeKeyboardMapping(dpy_, kc, 2, pair, 1);
    XSync(dpy_, False);
    if (std::find(scratch_used_.begin(), scratch_used_.end(), kc) == scratch_used_.end()) scratch_used_.push_back(kc);
    return kc;
  }

  Display* dpy_;
  int buttons_ = 0;
  std::vector<KeyCode> scratch_;
  std::vector<KeyCode> scratch_used_;
  std::size_t next_scratch_ = 0;
  bool warned_no_scratch_ = false;
  std::map<std::uint16_t, KeyCode> pressed_keys_;         // mac key code → X key code
  std::map<std::u16string, std::vector<KeyCode>> typed_;  // text of a held text key
};

}  // namespace

std::unique_ptr<EventSource> create_event_source() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  // Our fake events must not be held back by another client's grab.
  XTestGrabControl(dpy, True);
  return std::make_unique<XTestEventSource>(dpy);
}

}  // namespace drovane::platform

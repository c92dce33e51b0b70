/*
 * Turns the agent's decoded input events into posted platform events on the input thread.
 * run_input_injection pulls raw messages from the channel, handle_input_message decodes each one,
 * and apply_input_event dispatches on the event variant. Before posting, it updates the injector's
 * held buttons, virtual keys, modifiers, last position and last click. Keyboard and scroll events
 * carry flags rebuilt from the held modifiers, while mouse events are posted without them. When
 * the loop ends, release_everything_held posts an up for every button and key still recorded as
 * held.
 */
#include "input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "drovane/base/channel.h"
#include "drovane/base/time.h"
#include "drovane/base/utf8.h"
#include "input/keymap.h"
#include "log/app_log.h"

namespace drovane::target {

using platform::DisplayPoint;
using platform::Event;
using platform::EventType;
using platform::MouseButton;

namespace {

// Bits 16-23 (device-independent modifiers) and bit 8 (non-coalesced).
constexpr std::uint64_t kFlagKeepMask = 0xFFFF00ull & ~0xFE00ull;

// Index 1 is right, 2 is center, and 0 or any other value falls back to left.
MouseButton button_of(std::uint8_t b) {
  switch (b) {
    case 1:
      return MouseButton::Right;
    case 2:
      return MouseButton::Center;
    default:
      return MouseButton::Left;
  }
}

// Only indexes 0 and 1 get their own types; every other index becomes an Other type, and up_type
// follows the same rule.
EventType down_type(std::uint8_t b) {
  return b == 0 ? EventType::LeftMouseDown : b == 1 ? EventType::RightMouseDown : EventType::OtherMouseDown;
}

EventType up_type(std::uint8_t b) {
  return b == 0 ? EventType::LeftMouseUp : b == 1 ? EventType::RightMouseUp : EventType::OtherMouseUp;
}

// Code points below 0x10000 need one unit, others a surrogate pair; e.g. U+1F600 leaves 0xF600
// after the subtraction, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
std::u16string utf16_units(char32_t cp) {
  if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
  cp -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

// Skips the held-modifier flags and leaves held_modifiers alone; callers take the key out of the
// set themselves.
void post_plain_key_up(InputInjector& inj, std::uint16_t code) {
  Event e = platform::make_keyboard_event(code, false);
  inj.source->post(e);
}

// A newline or carriage return becomes a Return press and release. Any other character goes out as
// a key-code-0 down and up, both carrying the same UTF-16 text and the current modifier flags.
void type_character(InputInjector& inj, char32_t cp) {
  if (cp == U'\n' || cp == U'\r') {
    post_key_event(inj, kMacKeyReturn, true, false);
    post_key_event(inj, kMacKeyReturn, false, false);
    return;
  }
  const std::u16string units = utf16_units(cp);
  for (bool down : {true, false}) {
    Event e = platform::make_keyboard_event(0, down);
    platform::keyboard_set_unicode_string(e, units);
    apply_modifier_flags_and_post(inj.held_modifiers, e, *inj.source);
  }
}

}  // namespace

// Clamps x and y to 0..1 and scales by size minus one, so 1.0 lands on the last point, not past
// the edge; e.g. x=100 and width=1920 map 1.0 to 2019.
DisplayPoint map_normalized_point(platform::EventSource& source, platform::DisplayId display, float x, float y) {
  // An unknown display has empty bounds at the origin.
  platform::DisplayRect b = source.display_bounds(display).value_or(platform::DisplayRect{});
  const double cx = std::clamp(static_cast<double>(x), 0.0, 1.0);
  const double cy = std::clamp(static_cast<double>(y), 0.0, 1.0);
  // The max with zero keeps a zero-size or unknown display at its origin instead of going
  // negative.
  return {b.x + std::max(b.width - 1.0, 0.0) * cx, b.y + std::max(b.height - 1.0, 0.0) * cy};
}

// The flags are rebuilt from the whole held set each time, so a bit stays set while any held key
// still contributes it.
void apply_modifier_flags_and_post(const std::set<std::uint16_t>& held, Event& event, platform::EventSource& source) {
  std::uint64_t flags = 0;
  for (std::uint16_t k : held) flags |= modifier_flag_for_keycode(k);
  platform::set_event_flags(event, flags & kFlagKeepMask);
  source.post(event);
}

// held_modifiers is updated before posting, so a modifier's down already carries its own flag and
// its up no longer does.
void post_key_event(InputInjector& inj, std::uint16_t code, bool down, bool autorepeat) {
  if (modifier_flag_for_keycode(code) != 0) {
    if (down) {
      inj.held_modifiers.insert(code);
    } else {
      // Letting go of one side of a modifier lets go of both: the agent's
      // keyboard may report only one of two releases.
      std::vector<std::uint16_t> twins;
      // The search runs on a copy so each twin found can be erased, which lets the loop move on to
      // the next twin and end.
      std::set<std::uint16_t> rest = inj.held_modifiers;
      while (auto t = next_held_twin_modifier(rest, code)) {
        twins.push_back(*t);
        rest.erase(*t);
      }
      // Twins get plain ups, posted before the released key's own up.
      inj.held_modifiers.erase(code);
      for (std::uint16_t t : twins) {
        inj.held_modifiers.erase(t);
        post_plain_key_up(inj, t);
      }
    }
  }
  Event e = platform::make_keyboard_event(code, down);
  if (autorepeat) e.autorepeat = true;
  apply_modifier_flags_and_post(inj.held_modifiers, e, *inj.source);
}

// click_state is written only when asked; moves and drags leave it as make_mouse_event set it.
void post_mouse_event(InputInjector& inj, EventType type, MouseButton button, bool set_click_state,
                      std::int64_t click_count, DisplayPoint position) {
  Event e = platform::make_mouse_event(type, position, button);
  if (set_click_state) e.click_state = click_count;
  inj.source->post(e);
}

// Multiplies in 64 bits so that huge counts clamp instead of overflowing; e.g. 1,000,000,000 lines
// gives 3,000,000,000, which is held at 2,147,483,647.
std::int32_t scroll_delta_lines(std::int32_t lines) {
  const std::int64_t d = static_cast<std::int64_t>(lines) * kScrollLinesPerStep;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void apply_input_event(InputInjector& inj, const InputEvent& ev) {
  auto map = [&](float x, float y) { return map_normalized_point(*inj.source, inj.display, x, y); };
  if (auto* m = std::get_if<protocol::MouseMove>(&ev)) {
    const DisplayPoint p = map(m->x, m->y);
    // Only a move of at least one point on either axis refreshes last_input_ms; smaller jitter is
    // still posted.
    if (std::fabs(p.x - inj.last_position.x) >= 1.0 || std::fabs(p.y - inj.last_position.y) >= 1.0) {
      if (inj.last_input_ms) inj.last_input_ms->store(base::monotonic_ms());
    }
    inj.last_position = p;
    // A held button turns the move into a drag of that button; left takes precedence over right,
    // and right over middle.
    if (inj.held_buttons[0])
      post_mouse_event(inj, EventType::LeftMouseDragged, MouseButton::Left, false, 0, p);
    else if (inj.held_buttons[1])
      post_mouse_event(inj, EventType::RightMouseDragged, MouseButton::Right, false, 0, p);
    else if (inj.held_buttons[2])
      post_mouse_event(inj, EventType::OtherMouseDragged, MouseButton::Center, false, 0, p);
    else
      post_mouse_event(inj, EventType::MouseMoved, MouseButton::Left, false, 0, p);
  } else if (auto* d = std::get_if<protocol::MouseDown>(&ev)) {
    const DisplayPoint p = map(d->x, d->y);
    inj.last_position = p;
    const auto now = inj.now();
    std::int64_t count = 1;
    // The count grows only for the same button within kDoubleClickNs and kDoubleClickSlop points
    // of the last press, both bounds inclusive; e.g. a second left press 300 ms later and 2 points
    // away gets count 2.
    if (inj.last_click && inj.last_click->button == d->button) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - inj.last_click->at).count();
      if (elapsed <= kDoubleClickNs && std::fabs(p.x - inj.last_click->position.x) <= kDoubleClickSlop &&
          std::fabs(p.y - inj.last_click->position.y) <= kDoubleClickSlop)
        count = inj.last_click->count + 1;
    }
    inj.last_click = LastClick{now, p, d->button, count};
    inj.held_buttons[d->button] = true;
    post_mouse_event(inj, down_type(d->button), button_of(d->button), true, count, p);
  } else if (auto* u = std::get_if<protocol::MouseUp>(&ev)) {
    const DisplayPoint p = map(u->x, u->y);
    inj.last_position = p;
    inj.held_buttons[u->button] = false;
    // The up repeats the count of the last press of the same button, so a double-click's second up
    // also reports 2; with no matching press it reports 1.
    const std::int64_t count = inj.last_click && inj.last_click->button == u->button ? inj.last_click->count : 1;
    post_mouse_event(inj, up_type(u->button), button_of(u->button), true, count, p);
  } else if (auto* b = std::get_if<protocol::MouseButtonEvent>(&ev)) {
    inj.held_buttons[b->button] = b->down;
    post_mouse_event(inj, b->down ? down_type(b->button) : up_type(b->button), button_of(b->button), true, 1,
                     inj.last_position);
  } else if (auto* s = std::get_if<protocol::Scroll>(&ev)) {
    Event e = platform::make_scroll_wheel_event(platform::ScrollUnit::Line, 1, scroll_delta_lines(s->lines));
    apply_modifier_flags_and_post(inj.held_modifiers, e, *inj.source);
  } else if (auto* k = std::get_if<protocol::KeyDown>(&ev)) {
    // A down for a virtual key already in the set counts as autorepeat; the set is updated even
    // when the key has no macOS mapping.
    const bool autorepeat = !inj.held_virtual_keys.insert(k->vk).second;
    if (auto code = map_vk_to_mac_keycode(k->vk)) post_key_event(inj, *code, true, autorepeat);
  } else if (auto* k = std::get_if<protocol::KeyUp>(&ev)) {
    inj.held_virtual_keys.erase(k->vk);
    if (auto code = map_vk_to_mac_keycode(k->vk)) post_key_event(inj, *code, false, false);
  } else if (auto* t = std::get_if<protocol::TypeText>(&ev)) {
    // Invalid UTF-8 drops the whole text, so nothing is typed.
    auto cps = base::decode_utf8(t->utf8);
    if (!cps) return;
    for (char32_t cp : *cps) type_character(inj, cp);
  }
}

void handle_input_message(InputInjector& inj, std::span<const std::uint8_t> msg) {
  if (auto ev = protocol::decode_input_event(msg)) apply_input_event(inj, *ev);
}

// Releases buttons first, then mapped virtual keys, whose ups also drop modifiers and their twins,
// then plain ups for any modifiers still left.
void release_everything_held(InputInjector& inj) {
  static constexpr std::pair<EventType, MouseButton> kUps[] = {{EventType::LeftMouseUp, MouseButton::Left},
                                                               {EventType::RightMouseUp, MouseButton::Right},
                                                               {EventType::OtherMouseUp, MouseButton::Center}};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!inj.held_buttons[i]) continue;
    inj.held_buttons[i] = false;
    post_mouse_event(inj, kUps[i].first, kUps[i].second, false, 0, inj.last_position);
  }
  // A moved-from set is in an unspecified state, so it is cleared explicitly.
  const std::set<std::uint16_t> vks = std::move(inj.held_virtual_keys);
  inj.held_virtual_keys.clear();
  for (std::uint16_t vk : vks)
    if (auto code = map_vk_to_mac_keycode(vk)) post_key_event(inj, *code, false, false);
  const std::set<std::uint16_t> mods = std::move(inj.held_modifiers);
  inj.held_modifiers.clear();
  for (std::uint16_t code : mods) post_plain_key_up(inj, code);
}

void run_input_injection(std::shared_ptr<InputChannel> rx, std::shared_ptr<LastInputMs> last_input_ms,
                         platform::DisplayId display, std::unique_ptr<platform::EventSource> source,
                         std::function<std::chrono::steady_clock::time_point()> clock) {
  if (!source) {
    app_debug_log("input", "CGEvent 소스 생성 실패 — 입력 주입 불가");
    // With nobody reading, later messages are refused at the channel instead
    // of piling up for the rest of the session.
    rx->close();
    return;
  }
  InputInjector inj;
  inj.source = std::move(source);
  inj.display = display;
  inj.last_input_ms = std::move(last_input_ms);
  // An empty clock keeps the default steady_clock.
  if (clock) inj.now = std::move(clock);
  // Whatever ends the loop, nothing stays pressed on the customer's machine.
  struct ReleaseAtEnd {
    InputInjector& inj;
    // Destructors are noexcept, so an exception escaping here would terminate the process instead
    // of just skipping the releases.
    ~ReleaseAtEnd() {
      try {
        release_everything_held(inj);
      } catch (...) {
      }
    }
  } release_at_end{inj};
  while (auto msg = rx->recv()) handle_input_message(inj, *msg);
}

}  // namespace drovane::target

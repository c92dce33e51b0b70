/*
 * Builds Event values with only the fields each kind needs; all others keep the struct defaults,
 * and flags stay unset until set_event_flags marks them set.
 */
#include "drovane/platform/input.h"

namespace drovane::platform {

Event make_keyboard_event(std::uint16_t keycode, bool down) {
  Event e;
  e.type = down ? EventType::KeyDown : EventType::KeyUp;
  e.keycode = keycode;
  return e;
}

Event make_mouse_event(EventType type, DisplayPoint location, MouseButton button) {
  Event e;
  e.type = type;
  e.location = location;
  e.button = button;
  return e;
}

Event make_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1, std::int32_t wheel2) {
  Event e;
  e.type = EventType::ScrollWheel;
  e.scroll_unit = unit;
  e.wheel_count = wheel_count;
  e.wheel1 = wheel1;
  // The horizontal delta is kept only when at least two wheels are counted: with wheel_count 1, a
  // wheel2 of 5 becomes 0.
  e.wheel2 = wheel_count >= 2 ? wheel2 : 0;
  return e;
}

// Replaces any earlier string rather than appending to it.
void keyboard_set_unicode_string(Event& event, std::u16string_view units) {
  event.unicode.assign(units.begin(), units.end());
}

void set_event_flags(Event& event, std::uint64_t flags) {
  event.flags_set = true;
  event.flags = flags;
}

}  // namespace drovane::platform

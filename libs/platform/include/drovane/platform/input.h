#pragma once
// Synthetic keyboard and mouse events, in the terms the injector thinks in:
// an event source, keyboard / mouse / scroll-wheel events, a Unicode string
// carried by a key event, modifier flags, and posting at the HID level.
//
// Coordinates are global display points (origin at the top left of the main
// display, y growing downwards). Key codes are macOS virtual key codes; each
// implementation translates them to what its window system understands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::platform {

using DisplayId = std::uint32_t;

struct DisplayPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DisplayRect&) const = default;
};

enum class EventType : std::uint8_t {
  LeftMouseDown,
  LeftMouseUp,
  RightMouseDown,
  RightMouseUp,
  MouseMoved,
  LeftMouseDragged,
  RightMouseDragged,
  KeyDown,
  KeyUp,
  ScrollWheel,
  OtherMouseDown,
  OtherMouseUp,
  OtherMouseDragged,
};

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Center = 2 };

enum class ScrollUnit : std::uint8_t { Pixel, Line };

// Modifier masks of an event's flags.
inline constexpr std::uint64_t kEventFlagShift = 0x20000;
inline constexpr std::uint64_t kEventFlagControl = 0x40000;
inline constexpr std::uint64_t kEventFlagAlternate = 0x80000;
inline constexpr std::uint64_t kEventFlagCommand = 0x100000;
inline constexpr std::uint64_t kEventFlagNonCoalesced = 0x100;

// One synthetic event. Built by the make_* functions below and adjusted with
// the setters, then handed to EventSource::post.
struct Event {
  EventType type = EventType::MouseMoved;
  // Keyboard events.
  std::uint16_t keycode = 0;
  bool autorepeat = false;  // keyboard autorepeat field
  std::u16string unicode;   // when set, the key types these UTF-16 units
  // Mouse events.
  DisplayPoint location;
  MouseButton button = MouseButton::Left;
  std::int64_t click_state = 0;  // mouse click state field; 0 = not set
  // Scroll-wheel events.
  ScrollUnit scroll_unit = ScrollUnit::Line;
  std::uint32_t wheel_count = 0;
  std::int32_t wheel1 = 0;  // vertical, positive = up
  std::int32_t wheel2 = 0;  // horizontal, positive = left
  // Flags; untouched events carry none.
  bool flags_set = false;
  std::uint64_t flags = 0;

  bool is_keyboard() const { return type == EventType::KeyDown || type == EventType::KeyUp; }
  bool operator==(const Event&) const = default;
};

Event make_keyboard_event(std::uint16_t keycode, bool down);
Event make_mouse_event(EventType type, DisplayPoint location, MouseButton button);
Event make_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1, std::int32_t wheel2 = 0);
void keyboard_set_unicode_string(Event& event, std::u16string_view units);
void set_event_flags(Event& event, std::uint64_t flags);

// An open event source. Owned by one thread; not shared.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Posts the event at the HID level (as if it came from the hardware).
  virtual void post(const Event& event) = 0;
  // Bounds of a display in global display points; nothing for an unknown one.
  virtual std::optional<DisplayRect> display_bounds(DisplayId display) = 0;
};

// The system's event source (on X11: an XTest client of $DISPLAY). Nothing
// when it cannot be made (no display, no XTEST).
std::unique_ptr<EventSource> create_event_source();

}  // namespace drovane::platform

#pragma once
// The input thread: turns the agent's input messages into posted events.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "drovane/base/channel_fwd.h"
#include "drovane/platform/input.h"
#include "drovane/protocol/input.h"

namespace drovane::target {

using protocol::InputEvent;

// One owned input message on its way to the input thread.
using InputMessage = std::vector<std::uint8_t>;
using InputChannel = base::Channel<InputMessage>;
// monotonic_ms of the last injected pointer move; 0 until the first one.
using LastInputMs = std::atomic<std::uint64_t>;

inline constexpr std::int64_t kDoubleClickNs = 450'000'000;  // inclusive
inline constexpr double kDoubleClickSlop = 4.0;              // points, inclusive
inline constexpr std::int32_t kScrollLinesPerStep = 3;

struct LastClick {
  std::chrono::steady_clock::time_point at;
  platform::DisplayPoint position;
  std::uint8_t button = 0;
  std::int64_t count = 0;
};

// Owned by the input thread; starts empty in every thread.
struct InputInjector {
  std::unique_ptr<platform::EventSource> source;
  platform::DisplayId display = 0;
  std::set<std::uint16_t> held_modifiers;     // macOS key codes
  std::set<std::uint16_t> held_virtual_keys;  // Windows virtual-key codes
  std::array<bool, 3> held_buttons{};         // left, right, middle
  platform::DisplayPoint last_position;
  std::optional<LastClick> last_click;
  std::shared_ptr<LastInputMs> last_input_ms;
  // The click counter's clock; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Global display point of a normalised (0..1) position on the display.
platform::DisplayPoint map_normalized_point(platform::EventSource& source, platform::DisplayId display, float x,
                                            float y);

void post_key_event(InputInjector& inj, std::uint16_t mac_keycode, bool down, bool autorepeat);
void post_mouse_event(InputInjector& inj, platform::EventType type, platform::MouseButton button, bool set_click_state,
                      std::int64_t click_count, platform::DisplayPoint position);
void apply_modifier_flags_and_post(const std::set<std::uint16_t>& held_modifiers, platform::Event& event,
                                   platform::EventSource& source);

// One message, in arrival order; malformed ones post nothing.
void handle_input_message(InputInjector& inj, std::span<const std::uint8_t> msg);
void apply_input_event(InputInjector& inj, const InputEvent& ev);
// Lets go of every held button and key (the thread's last act).
void release_everything_held(InputInjector& inj);

// lines × 3, held at the i32 range instead of wrapping.
std::int32_t scroll_delta_lines(std::int32_t lines);

// The body of the "drovane-mac-input" thread, posting through `source` (none =
// it could not be made); returns when the channel is closed. Closes the
// channel on the way out, so later sends are dropped.
void run_input_injection(std::shared_ptr<InputChannel> rx, std::shared_ptr<LastInputMs> last_input_ms,
                         platform::DisplayId display, std::unique_ptr<platform::EventSource> source,
                         std::function<std::chrono::steady_clock::time_point()> clock = {});

}  // namespace drovane::target

#pragma once
#include <cstdint>
#include <optional>

namespace drovane::platform::x11 {

// X keysym standing for a macOS virtual key code. Command becomes Control
// (the shortcut modifier on X desktops) and Control becomes Super, so that
// the agent's Ctrl+C still copies.
std::optional<std::uint32_t> keysym_for_mac_keycode(std::uint16_t keycode);

// Keysym of one Unicode code point (Latin-1 keysyms for Latin-1 printables,
// the function keysyms for the few control characters that have one, the
// 0x01000000 range for everything else).
std::uint32_t keysym_for_code_point(char32_t cp);

}  // namespace drovane::platform::x11

#pragma once
// The agent sends Windows virtual-key codes; the injector posts macOS key codes.
#include <cstdint>
#include <optional>
#include <set>

namespace drovane::target {

inline constexpr std::uint16_t kMacKeyReturn = 0x24;

// Windows virtual-key code → macOS key code; nothing for codes not injected.
// Windows' Ctrl becomes Command and the Windows keys become Control.
std::optional<std::uint16_t> map_vk_to_mac_keycode(std::uint16_t vk);

// Event flag mask of a modifier key (macOS codes 54 to 62 without 57); 0 for
// every other code.
std::uint64_t modifier_flag_for_keycode(std::uint16_t mac_keycode);

// Another held modifier key with the same flag as `mac_keycode` (its left or
// right twin), if any.
std::optional<std::uint16_t> next_held_twin_modifier(const std::set<std::uint16_t>& held, std::uint16_t mac_keycode);

}  // namespace drovane::target

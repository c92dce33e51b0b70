#pragma once
// What the settings window shows in every frame, described again from
// SettingsState each time: the title bar, the central panel with the status
// card, the fields and the action row, and the two dialogs. Clicks and keys
// turn into the starters and dialog handling of settings_state.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drovane/window_kit/glyph_fonts.h"
#include "settings/settings_state.h"

namespace drovane::service {

inline constexpr int kSettingsWidth = 480;
inline constexpr int kSettingsHeight = 548;
inline constexpr float kTitleBarHeight = 44;
inline constexpr const char* kSettingsTitle = "Drovane 원격 대기 설정";

// Colours of the window, as 0xRRGGBB.
namespace settings_colour {
inline constexpr uint32_t kText = 0xF0F2F4;
inline constexpr uint32_t kSecondary = 0xA7ABB3;
inline constexpr uint32_t kMuted = 0x7C8088;
inline constexpr uint32_t kTitleBar = 0x15181E;
inline constexpr uint32_t kPanel = 0x13161C;
inline constexpr uint32_t kRaised = 0x22252C;  // dialogs, fields, widgets at rest
inline constexpr uint32_t kHover = 0x2A2D35;
inline constexpr uint32_t kBorder = 0x333740;
inline constexpr uint32_t kAccent = 0x0082E6;
inline constexpr uint32_t kAccentHover = 0x006FC9;
inline constexpr uint32_t kAccentDisabled = 0x004173;  // at alpha 128
inline constexpr uint32_t kDarkButton = 0x20232A;
inline constexpr uint32_t kDarkDisabled = 0x101215;  // at alpha 128
inline constexpr uint32_t kGreen = 0x4AD288;
inline constexpr uint32_t kRed = 0xE56A5A;
inline constexpr uint32_t kAmber = 0xE5A04B;
inline constexpr uint32_t kCardFill = 0x20232A;
inline constexpr uint32_t kRunningCardFill = 0x142A1C;
inline constexpr uint32_t kRunningCardBorder = 0x2C5A38;
}  // namespace settings_colour

// The service status card's texts and colours.
struct StatusCardLook {
  const char* title;
  const char* subtitle;
  uint32_t dot, title_colour, fill, border;
};
StatusCardLook status_card_look(ServiceStatus status);

// "설치 / 적용": the row's width less room for the buttons that follow it
// when the service is installed, the whole row otherwise; at least 120.
float install_button_width(float available, ServiceStatus status);

// A dark button's label colour when disabled: each of red, green and blue
// halved, rounded half up (the alpha becomes 128).
uint32_t halved_colour(uint32_t rgb);

// The sizes the window draws text in, and its fixed texts.
window_kit::FontPlan settings_font_plan();
inline constexpr float kEditFontSize = 14;  // the toolkit's default: edits, dialog titles

// Tells the fonts about the outside text the coming frame shows (typed text,
// the e-mail hint, the status line). Call it before the frame starts.
void want_settings_glyphs(const SettingsState& st, window_kit::GlyphFonts& fonts);

// The toolkit's dark style with the window's changes; every frame.
void apply_settings_style();

struct SettingsFrameOutput {
  bool close_requested = false;
  bool animating = false;  // the spinner turns
};

// The whole frame: title bar, central panel, open dialogs, and the dialogs'
// confirm and cancel handling. Needs a toolkit frame begun with the window's
// size as the display size.
SettingsFrameOutput draw_setup_dialogs(SettingsState& st, const window_kit::GlyphFonts& fonts);

}  // namespace drovane::service

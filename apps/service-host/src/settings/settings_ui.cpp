/*
 * Draws the settings window each frame with Dear ImGui: a fixed title bar, a central panel with
 * header, status card, login fields and action buttons, and up to two dialogs, one for the PC name
 * and one for the e-mailed code. Drawing reads and edits a SettingsState directly, and each action
 * click goes through the state's starters or dialog-close handlers, so nothing here starts a
 * thread. Buttons, fields and cards are painted by hand on the window draw list over invisible
 * items that take the input. The exported functions also supply the font plan, the glyphs each
 * frame needs and the window's style.
 */
#include "settings/settings_ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "drovane/base/text.h"

namespace drovane::service {
namespace c = settings_colour;

namespace {

// Unpacks a 0xRRGGBB value: 0x3366CC with alpha 255 gives red 0x33, green 0x66 and blue 0xCC.
ImU32 rgb(uint32_t v, int alpha = 255) { return IM_COL32((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, alpha); }
// The same colour with its alpha replaced by a float from 0 to 1, as the style table takes it.
ImVec4 rgbf(uint32_t v, float alpha = 1.0f) {
  ImVec4 out = ImGui::ColorConvertU32ToFloat4(rgb(v));
  out.w = alpha;
  return out;
}

// Texts with a size of their own.
constexpr float kTitleSize = 14, kTitleNoteSize = 12, kHeaderSize = 18, kHeaderNoteSize = 11.5f;
// These and the sizes above are exactly the sizes settings_font_plan lists, besides the edit size.
constexpr float kCardTitleSize = 13.5f, kSmallSize = 11, kLabelSize = 12.5f, kPrimaryLabelSize = 14.5f;
constexpr float kDarkLabelSize = 13.5f, kDialogTitleSize = 15, kStatusSize = 11.5f;

constexpr const char* kHeaderTitle = "원격 대기 설정";
constexpr const char* kHeaderNote = "이 PC를 내 계정으로 등록하면, 다른 PC의\nDrovane에서 원격으로 접속할 수 있습니다.";
constexpr const char* kFieldNote = "PC 이름은 [설치 / 적용] 후 다음 단계에서 입력합니다.";
constexpr const char* kPcNameDialog = "PC 이름 입력";
constexpr const char* kCodeDialog = "2차 인증";
// A runtime format string: the e-mail hint goes where the braces stand.
constexpr const char* kCodeLineFormat = "{} 로 보낸 6자리 코드를 입력하세요 (10분 유효).";
constexpr const char* kCodeLineNoHint = "등록된 이메일로 보낸 6자리 코드를 입력하세요 (10분 유효).";
constexpr const char* kTrustNote = "확인하면 이 PC가 신뢰 기기로 등록되어, 다음부터는 코드 없이 설정할 수 있습니다.";

// An empty hint picks the line without an address, so the dialog never shows the braces.
std::string code_line(const std::string& hint) {
  return hint.empty() ? std::string(kCodeLineNoHint) : fmt::format(fmt::runtime(kCodeLineFormat), hint);
}

// Gaps are explicit dummy items because these windows push an item spacing of zero.
void vspace(float points) { ImGui::Dummy(ImVec2(0, points)); }
void hspace(float points) {
  // SameLine on both sides keeps the gap on the current row, between the item before and the one
  // after.
  ImGui::SameLine(0, 0);
  ImGui::Dummy(ImVec2(points, 0));
  ImGui::SameLine(0, 0);
}

void text(const window_kit::GlyphFonts& fonts, float size, uint32_t colour, std::string_view s) {
  ImGui::PushFont(fonts.font(size));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(colour));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A single-line edit of a std::string: the toolkit writes into a buffer it
// asks us to grow.
int grow_string(ImGuiInputTextCallbackData* d) {
  // The toolkit asks for a resize when the text outgrows the capacity it was given; the string is
  // resized to the new length and its buffer handed back, so the edit writes into the string
  // itself.
  if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(d->UserData);
    s->resize(static_cast<size_t>(d->BufTextLen));
    d->Buf = s->data();
  }
  return 0;
}
bool edit_text(const char* id, const char* hint, std::string& s, ImGuiInputTextFlags flags = 0) {
  // The size passed includes the terminating zero that std::string keeps after its text, so
  // capacity plus one bytes are writable.
  return ImGui::InputTextWithHint(id, hint, s.data(), s.capacity() + 1, flags | ImGuiInputTextFlags_CallbackResize,
                                  grow_string, &s);
}

// The code edit: what is typed or pasted is cleaned inside the edit itself,
// which holds its own copy of the text while it has the keyboard.
int grow_and_clean_code(ImGuiInputTextCallbackData* d) {
  // Replaces the whole buffer only when cleaning changed it: typing a letter after "123" removes
  // it and leaves "123".
  if (d->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    const std::string cleaned = clean_code(std::string_view(d->Buf, static_cast<size_t>(d->BufTextLen)));
    if (cleaned != std::string_view(d->Buf, static_cast<size_t>(d->BufTextLen))) {
      d->DeleteChars(0, d->BufTextLen);
      d->InsertChars(0, cleaned.data(), cleaned.data() + cleaned.size());
    }
    return 0;
  }
  // Resize events still go through grow_string, so the string stays the edit's buffer.
  return grow_string(d);
}

// Reads the disabled flag that BeginDisabled set, which needs the internal header.
bool disabled_now() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// Both button styles: an area of exactly `width` × 46 that senses clicks,
// its fill (and border) over the whole area, and the label centred.
struct ButtonLook {
  uint32_t fill, hover_fill, disabled_fill;
  std::optional<uint32_t> border;
  uint32_t label;
  bool dim_label_when_disabled;
  float label_size;
};

bool draw_button(const window_kit::GlyphFonts& fonts, const char* label, float width, const ButtonLook& look) {
  constexpr float kHeight = 46, kRadius = 11;
  const bool disabled = disabled_now();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(label, ImVec2(width, kHeight));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + width, p.y + kHeight);
  // A disabled button ignores hover and shows its disabled fill at half alpha.
  ImU32 fill = disabled ? rgb(look.disabled_fill, 128) : rgb(hovered ? look.hover_fill : look.fill);
  dl->AddRectFilled(p, q, fill, kRadius);
  if (look.border) dl->AddRect(p, q, rgb(*look.border), kRadius, 0, 1.0f);
  // Only looks that ask for it dim the label, to halved_colour at half alpha.
  ImU32 label_colour = disabled && look.dim_label_when_disabled ? rgb(halved_colour(look.label), 128) : rgb(look.label);
  ImFont* font = fonts.font(look.label_size);
  // The label is centred on rounded coordinates so it lands on whole pixels.
  const ImVec2 size = font->CalcTextSizeA(look.label_size, FLT_MAX, 0, label);
  dl->AddText(font, look.label_size,
              ImVec2(std::round(p.x + (width - size.x) / 2), std::round(p.y + (kHeight - size.y) / 2)), label_colour,
              label);
  // A click counts only while the button is enabled.
  return clicked && !disabled;
}

// Accent fill, no border, and a label that keeps its colour when disabled.
bool draw_primary_button(const window_kit::GlyphFonts& fonts, float width, const char* label) {
  return draw_button(
      fonts, label, width,
      {c::kAccent, c::kAccentHover, c::kAccentDisabled, std::nullopt, c::kText, false, kPrimaryLabelSize});
}

// Bordered, with the caller's label colour, dimmed when disabled.
bool draw_dark_button(const window_kit::GlyphFonts& fonts, float width, const char* label, uint32_t colour) {
  return draw_button(fonts, label, width,
                     {c::kDarkButton, c::kHover, c::kDarkDisabled, c::kBorder, colour, true, kDarkLabelSize});
}

// Draws the bar as its own borderless window across the top; dragging it sets drag_requested and
// clicking the cross sets close_requested, both left for the caller to act on.
void draw_title_bar(SettingsState& st, const window_kit::GlyphFonts& fonts, SettingsFrameOutput& out) {
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, kTitleBarHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(c::kTitleBar));
  ImGui::Begin("titlebar", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  const float w = ImGui::GetWindowWidth();
  // The whole bar is the drag area; the close button lies over it.
  ImGui::SetCursorPos(ImVec2(0, 0));
  ImGui::InvisibleButton("drag", ImVec2(w, kTitleBarHeight));
  // Lets the close button added later take hover and clicks over the drag area.
  ImGui::SetItemAllowOverlap();
  // Only a drag, not a plain click, asks for a window move.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) st.drag_requested = true;

  ImFont* f_title = fonts.font(kTitleSize);
  ImFont* f_note = fonts.font(kTitleNoteSize);
  const float title_h = f_title->FontSize, note_h = f_note->FontSize;
  float x = 14;
  ImGui::SetCursorPos(ImVec2(x, std::round((kTitleBarHeight - title_h) / 2)));
  text(fonts, kTitleSize, c::kText, "Drovane");
  // The note starts after the title's measured width, the item spacing (zero while this window's
  // style is pushed) and 8 more points.
  x += f_title->CalcTextSizeA(kTitleSize, FLT_MAX, 0, "Drovane").x + ImGui::GetStyle().ItemSpacing.x + 8;
  ImGui::SetCursorPos(ImVec2(x, std::round((kTitleBarHeight - note_h) / 2)));
  text(fonts, kTitleNoteSize, c::kSecondary, "원격 대기");

  // The close button: 30 × 30, 8 from the right end.
  constexpr float kClose = 30;
  // The 30-point square sits 8 points from the right edge, centred vertically in the bar.
  ImGui::SetCursorPos(ImVec2(w - 8 - kClose, (kTitleBarHeight - kClose) / 2));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("close", ImVec2(kClose, kClose))) out.close_requested = true;
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) dl->AddRectFilled(p, ImVec2(p.x + kClose, p.y + kClose), rgb(c::kRaised), 6);
  const ImU32 cross = rgb(hovered ? c::kRed : c::kSecondary);
  const ImVec2 m(p.x + kClose / 2, p.y + kClose / 2);
  // Two 10-point diagonals through the centre draw the cross.
  dl->AddLine(ImVec2(m.x - 5, m.y - 5), ImVec2(m.x + 5, m.y + 5), cross, 1.6f);
  dl->AddLine(ImVec2(m.x + 5, m.y - 5), ImVec2(m.x - 5, m.y + 5), cross, 1.6f);
  ImGui::End();
  ImGui::PopStyleColor();
  // Pops the four style variables pushed before Begin.
  ImGui::PopStyleVar(4);
}

// A 44-point accent square with a monitor outline, then the title and note beside it.
void draw_header(const window_kit::GlyphFonts& fonts) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(44, 44));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + 44, p.y + 44), rgb(c::kAccent), 11);
  const ImVec2 m(p.x + 22, p.y + 22);
  const ImU32 ink = rgb(c::kText);
  // The screen outline, 18 wide and 13 high around the centre, then the stand and its foot below
  // it.
  dl->AddRect(ImVec2(m.x - 9, m.y - 8), ImVec2(m.x + 9, m.y + 5), ink, 2, 0, 1.8f);
  dl->AddLine(ImVec2(m.x, m.y + 5), ImVec2(m.x, m.y + 8.5f), ink, 1.8f);
  dl->AddLine(ImVec2(m.x - 4, m.y + 8.5f), ImVec2(m.x + 4, m.y + 8.5f), ink, 1.8f);
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  vspace(2);
  text(fonts, kHeaderSize, c::kText, kHeaderTitle);
  text(fonts, kHeaderNoteSize, c::kSecondary, kHeaderNote);
  ImGui::EndGroup();
}

void draw_status_card(const SettingsState& st, const window_kit::GlyphFonts& fonts) {
  const StatusCardLook look = status_card_look(st.service_status);
  constexpr float kPadX = 16, kPadY = 13;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The card's fill goes under its content, which is drawn first.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(p.x + kPadX, p.y + kPadY));
  ImGui::BeginGroup();
  const ImVec2 dot_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(12, 12));
  ImGui::SameLine(0, 6);
  ImGui::BeginGroup();
  text(fonts, kCardTitleSize, look.title_colour, look.title);
  text(fonts, kSmallSize, c::kSecondary, look.subtitle);
  ImGui::EndGroup();
  ImGui::EndGroup();
  // Height of the content group; the card adds the padding above and below it.
  const float content_h = ImGui::GetItemRectSize().y;
  // The dot, centred on the title line.
  const float title_mid = fonts.font(kCardTitleSize)->FontSize / 2;
  // The dot sits at least 6 points down, or half the title font's height if larger: a font 16 high
  // puts its centre 8 points down.
  dl->AddCircleFilled(ImVec2(dot_at.x + 6, dot_at.y + std::max(6.0f, title_mid)), 5, rgb(look.dot), 24);
  dl->ChannelsSetCurrent(0);
  const ImVec2 q(p.x + width, p.y + content_h + 2 * kPadY);
  dl->AddRectFilled(p, q, rgb(look.fill), 12);
  dl->AddRect(p, q, rgb(look.border), 12, 0, 1.0f);
  dl->ChannelsMerge();
  // Goes back to the card's top and reserves its full size, since the drawing alone took no layout
  // space.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(width, q.y - p.y));
}

enum class FieldIcon { Person, Padlock };

// Draws one form row: a 64-point right-aligned label, then a rounded frame holding an icon and a
// frameless edit bound to value.
void draw_form_field(const window_kit::GlyphFonts& fonts, const char* label, FieldIcon icon, std::string& value,
                     const char* hint, bool masked) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  // The label, right-aligned in a 64 × 40 area.
  const ImVec2 la = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(64, 40));
  ImFont* lf = fonts.font(kLabelSize);
  const ImVec2 ls = lf->CalcTextSizeA(kLabelSize, FLT_MAX, 0, label);
  dl->AddText(lf, kLabelSize, ImVec2(std::round(la.x + 64 - ls.x), std::round(la.y + (40 - ls.y) / 2)),
              rgb(c::kSecondary), label);
  ImGui::SameLine(0, 12);

  // The frame around icon and edit.
  constexpr float kPadX = 12, kPadY = 9;
  const ImVec2 fp = ImGui::GetCursorScreenPos();
  // The frame takes what remains after the label and its 12-point gap.
  const float frame_w = width - 64 - 12;
  const float edit_h = ImGui::GetFrameHeight();
  // At least 16 points, so the icon fits even beside a short edit.
  const float inner_h = std::max(16.0f, edit_h);
  const ImVec2 fq(fp.x + frame_w, fp.y + inner_h + 2 * kPadY);
  dl->AddRectFilled(fp, fq, rgb(c::kRaised), 9);
  dl->AddRect(fp, fq, rgb(c::kBorder), 9, 0, 1.0f);

  // The icon's centre lies 8 points into a 16-point icon slot after the left padding.
  const ImVec2 ic(fp.x + kPadX + 8, fp.y + kPadY + inner_h / 2);
  const ImU32 ink = rgb(c::kMuted);
  if (icon == FieldIcon::Person) {
    dl->AddCircle(ImVec2(ic.x, ic.y - 3.5f), 3.0f, ink, 16, 1.3f);
    const ImVec2 pts[] = {
        {ic.x - 5.5f, ic.y + 7}, {ic.x - 5.5f, ic.y + 4}, {ic.x + 5.5f, ic.y + 4}, {ic.x + 5.5f, ic.y + 7}};
    dl->AddPolyline(pts, 4, ink, 0, 1.3f);
  } else {
    dl->AddRect(ImVec2(ic.x - 5.5f, ic.y - 1), ImVec2(ic.x + 5.5f, ic.y + 7), ink, 2, 0, 1.3f);
    // Eleven points trace the padlock's shackle above its body.
    ImVec2 arc[11];
    for (int i = 0; i < 11; ++i) {
      const float a = IM_PI + IM_PI * static_cast<float>(i) / 10.0f;  // from the left over the top to the right
      arc[i] = ImVec2(ic.x + 3.5f * std::cos(a), ic.y - 2 + 3.5f * std::sin(a));
    }
    dl->AddPolyline(arc, 11, ink, 0, 1.3f);
  }

  // The edit starts after the padding, the icon slot and an 8-point gap, centred in the inner
  // height.
  ImGui::SetCursorScreenPos(ImVec2(fp.x + kPadX + 16 + 8, fp.y + kPadY + (inner_h - edit_h) / 2));
  // Transparent frame colours and no border let the hand-drawn frame show through the edit.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // Leaves the same padding on the right as on the left.
  ImGui::SetNextItemWidth(frame_w - kPadX - 16 - 8 - kPadX);
  // The label scopes the ID, so both fields can use "##edit" without clashing.
  ImGui::PushID(label);
  edit_text("##edit", hint ? hint : "", value, masked ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopID();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  // Reserves the frame's full area, as the edit alone is shorter than the frame.
  ImGui::SetCursorScreenPos(fp);
  ImGui::Dummy(ImVec2(frame_w, fq.y - fp.y));
}

// A three-quarter arc whose start turns at 6 radians per second, as tall as a button so the row
// keeps its height.
void draw_spinner() {
  constexpr float r = 10;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(2 * r, 46));
  const ImVec2 m(p.x + r, p.y + 23);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(m, r - 1.5f, start, start + IM_PI * 1.5f, 32);
  dl->PathStroke(rgb(c::kText), 0, 3.0f);
}

// Installed adds Start and Delete, Running adds Stop and Delete; either way the extra buttons and
// gaps take 172 points (8 + 84 and 8 + 72), which install_button_width leaves free.
void draw_action_buttons(SettingsState& st, const window_kit::GlyphFonts& fonts) {
  const float available = ImGui::GetContentRegionAvail().x;
  const ServiceStatus s = st.service_status;
  if (draw_primary_button(fonts, install_button_width(available, s), "설치 / 적용")) start_install_check(st);
  if (s == ServiceStatus::Installed) {
    hspace(8);
    if (draw_dark_button(fonts, 84, "시작", c::kGreen)) start_service(st);
  }
  if (s == ServiceStatus::Running) {
    hspace(8);
    if (draw_dark_button(fonts, 84, "중지", c::kRed)) stop_service(st);
  }
  if (s == ServiceStatus::Running || s == ServiceStatus::Installed) {
    hspace(8);
    if (draw_dark_button(fonts, 72, "삭제", c::kRed)) delete_service(st);
  }
}

void draw_central_panel(SettingsState& st, const window_kit::GlyphFonts& fonts, SettingsFrameOutput& out) {
  draw_header(fonts);
  vspace(16);
  draw_status_card(st, fonts);
  vspace(18);
  draw_form_field(fonts, "아이디", FieldIcon::Person, st.login_id, nullptr, false);
  vspace(12);
  draw_form_field(fonts, "비밀번호", FieldIcon::Padlock, st.password, "비밀번호를 입력하세요", true);
  vspace(8);
  text(fonts, kSmallSize, c::kMuted, kFieldNote);
  vspace(16);
  // While busy every action button is disabled, on top of the starters refusing.
  ImGui::BeginDisabled(st.busy);
  draw_action_buttons(st, fonts);
  ImGui::EndDisabled();
  if (st.busy) {
    hspace(6);
    draw_spinner();
    // Tells the caller a frame is animating while the spinner shows.
    out.animating = true;
  }
  vspace(14);
  if (!st.status_text.empty()) {
    // A wrap position of 0 wraps at the window's right edge.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::PushFont(fonts.font(kStatusSize));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(st.status_is_error ? c::kRed : c::kMuted));
    ImGui::TextUnformatted(st.status_text.data(), st.status_text.data() + st.status_text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
  }
}

// Repeats are ignored, so a held key counts once.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }
bool enter_pressed() { return key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter); }

struct DialogFlags {
  bool keep_open = true;
  bool confirm = false;
  bool cancel = false;
};

// Enter or the confirm button close the dialog only while confirming is allowed; the cancel button
// always closes it.
void draw_dialog_buttons(const window_kit::GlyphFonts& fonts, bool enter_submitted, bool may_confirm, DialogFlags& f) {
  if ((draw_primary_button(fonts, 120, "확인") || enter_submitted) && may_confirm) {
    f.confirm = true;
    f.keep_open = false;
  }
  hspace(8);
  if (draw_dark_button(fonts, 80, "취소", c::kSecondary)) {
    f.cancel = true;
    f.keep_open = false;
  }
}

// The dialog's edit, as wide as the dialog; true when Enter ended the edit
// in this frame. A dialog that has just opened puts the keyboard there.
bool dialog_edit(const char* hint, std::string& value, bool appearing, bool code = false) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (appearing) ImGui::SetKeyboardFocusHere();
  if (code)
    ImGui::InputTextWithHint("##edit", hint, value.data(), value.capacity() + 1,
                             ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, grow_and_clean_code,
                             &value);
  else
    edit_text("##edit", hint, value);
  ImGui::PopStyleVar();
  // Enter counts only if it ended the edit in this frame, so an Enter pressed elsewhere is not a
  // submit.
  return ImGui::IsItemDeactivated() && enter_pressed();
}

void draw_pc_name_dialog(const window_kit::GlyphFonts& fonts, std::string& name, DialogFlags& f, bool appearing) {
  text(fonts, kDialogTitleSize, c::kText, "이 PC의 이름을 입력하세요");
  vspace(6);
  text(fonts, kSmallSize, c::kMuted, "상담원 목록(viewer)에 이 이름으로 표시됩니다.");
  vspace(12);
  const bool submitted = dialog_edit("예: 거실 PC", name, appearing);
  vspace(14);
  // Confirm stays off while the name is empty or only white space.
  const bool may_confirm = !base::trim_white_space(name).empty();
  draw_dialog_buttons(fonts, submitted, may_confirm, f);
  // Escape cancels whatever the field holds.
  if (key_pressed(ImGuiKey_Escape)) {
    f.cancel = true;
    f.keep_open = false;
  }
}

void draw_otp_dialog(const window_kit::GlyphFonts& fonts, const std::string& hint, std::string& code, DialogFlags& f,
                     bool appearing) {
  text(fonts, kDialogTitleSize, c::kText, "이메일 인증 코드 입력");
  vspace(6);
  text(fonts, kSmallSize, c::kMuted, code_line(hint));
  vspace(4);
  text(fonts, kSmallSize, c::kMuted, kTrustNote);
  vspace(12);
  // Cleaned before the edit as well, so a code put in the slot elsewhere is shown cleaned.
  code = clean_code(code);
  const bool submitted = dialog_edit("6자리 코드", code, appearing, true);
  vspace(14);
  // Six characters after cleaning means six digits.
  const bool may_confirm = code.size() == 6;
  draw_dialog_buttons(fonts, submitted, may_confirm, f);
  if (key_pressed(ImGuiKey_Escape)) {
    f.cancel = true;
    f.keep_open = false;
  }
}

// Shows one dialog with the text taken out of the state; puts it back while
// the dialog stays open, or hands it to `closed` with how it was closed.
template <class Content, class Closed>
void show_dialog(std::optional<std::string>& slot, const char* title, Content content, Closed closed) {
  // Nothing is drawn while the slot is empty, which is how the state keeps a dialog closed.
  if (!slot) return;
  std::string value = std::move(*slot);
  // The slot is emptied before drawing, so the close handler runs with the dialog already closed;
  // only keep_open puts the text back.
  slot.reset();
  DialogFlags f;
  const ImVec2 centre(ImGui::GetIO().DisplaySize.x / 2, ImGui::GetIO().DisplaySize.y / 2);
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(320, 0), ImVec2(FLT_MAX, FLT_MAX));
  // Appearing means the window did not exist or was not shown last frame; it brings the dialog to
  // the front and puts the keyboard in its edit.
  const bool appearing = ImGui::FindWindowByName(title) == nullptr || !ImGui::FindWindowByName(title)->WasActive;
  if (appearing) ImGui::SetNextWindowFocus();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // Content is drawn only when Begin reports the window visible, but End is called either way, as
  // the toolkit requires.
  if (ImGui::Begin(title, nullptr,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
    content(value, f, appearing);
  ImGui::End();
  ImGui::PopStyleVar();
  if (f.keep_open) {
    slot = std::move(value);
    return;
  }
  // The final text goes to the handler, which may start the next action.
  closed(f.confirm, value);
}

}  // namespace

// Running and Installed have their own looks; NotInstalled and any other value fall through to the
// not-installed look.
StatusCardLook status_card_look(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::Running:
      return {
          "서비스 상태 실행 중", "다른 PC에서 이 PC로 접속할 수 있습니다", c::kGreen, c::kGreen, c::kRunningCardFill,
          c::kRunningCardBorder};
    case ServiceStatus::Installed:
      return {"서비스 상태 중지됨",
              "서비스를 시작하면 접속 대기 상태가 됩니다",
              c::kAmber,
              c::kAmber,
              c::kCardFill,
              c::kBorder};
    case ServiceStatus::NotInstalled:
      break;
  }
  return {"서비스 상태 미설치",
          "설치/적용을 누르면 원격 대기가 시작됩니다",
          c::kMuted,
          c::kSecondary,
          c::kCardFill,
          c::kBorder};
}

// Fills the row when no service buttons follow; otherwise leaves 172 points for them, never below
// 120: 400 available while Running gives 228.
float install_button_width(float available, ServiceStatus status) {
  const bool installed = status == ServiceStatus::Running || status == ServiceStatus::Installed;
  return std::max(installed ? available - 172 : available, 120.0f);
}

// Halves each channel, rounding up: 0xFF becomes 0x80 and 0x01 stays 0x01.
uint32_t halved_colour(uint32_t v) {
  auto half = [](uint32_t x) { return (x + 1) / 2; };
  return (half((v >> 16) & 0xFF) << 16) | (half((v >> 8) & 0xFF) << 8) | half(v & 0xFF);
}

// Lists every fixed text and every size the window draws, so the fonts can carry their glyphs
// ahead of time; texts that change at run time come through want_settings_glyphs.
window_kit::FontPlan settings_font_plan() {
  // Built once; its views point at literals and constants that last for the whole program.
  static const std::vector<std::string_view> texts = {kSettingsTitle,
                                                      "Drovane",
                                                      "원격 대기",
                                                      kHeaderTitle,
                                                      kHeaderNote,
                                                      kFieldNote,
                                                      "서비스 상태 미설치",
                                                      "설치/적용을 누르면 원격 대기가 시작됩니다",
                                                      "서비스 상태 실행 중",
                                                      "다른 PC에서 이 PC로 접속할 수 있습니다",
                                                      "서비스 상태 중지됨",
                                                      "서비스를 시작하면 접속 대기 상태가 됩니다",
                                                      "아이디",
                                                      "비밀번호",
                                                      "비밀번호를 입력하세요",
                                                      "설치 / 적용",
                                                      "시작",
                                                      "중지",
                                                      "삭제",
                                                      "확인",
                                                      "취소",
                                                      kPcNameDialog,
                                                      kCodeDialog,
                                                      "이 PC의 이름을 입력하세요",
                                                      "상담원 목록(viewer)에 이 이름으로 표시됩니다.",
                                                      "예: 거실 PC",
                                                      "이메일 인증 코드 입력",
                                                      kCodeLineFormat,
                                                      kCodeLineNoHint,
                                                      kTrustNote,
                                                      "6자리 코드",
                                                      kStoredSettingsNotice,
                                                      "아이디와 비밀번호를 입력하세요.",
                                                      "6자리 인증 코드를 입력하세요.",
                                                      "설치를 취소했습니다.",
                                                      "2차 인증을 취소했습니다.",
                                                      "로그인 확인 중...",
                                                      "서비스 시작 중...",
                                                      "서비스 중지 중...",
                                                      "서비스 제거 중...",
                                                      "자격 저장 중...",
                                                      "2차 인증 확인 중...",
                                                      "이 PC의 이름을 확인하세요.",
                                                      "이메일로 보낸 인증 코드를 입력하세요.",
                                                      "2차 인증 완료. 설치를 계속합니다...",
                                                      "설치 완료! 이 PC가 원격 대기 상태입니다.",
                                                      "내 PC"};
  window_kit::FontPlan plan;
  plan.default_size = kEditFontSize;
  plan.sizes = {kTitleSize, kTitleNoteSize,    kHeaderSize,    kHeaderNoteSize,  kCardTitleSize, kSmallSize,
                kLabelSize, kPrimaryLabelSize, kDarkLabelSize, kDialogTitleSize, kStatusSize};
  plan.fixed_texts = texts;
  return plan;
}

// Asks each frame for the glyphs of texts typed or received, each at the size it is drawn in.
void want_settings_glyphs(const SettingsState& st, window_kit::GlyphFonts& fonts) {
  fonts.want(kEditFontSize, st.login_id);
  if (st.pc_name_dialog) fonts.want(kEditFontSize, *st.pc_name_dialog);
  if (st.code_dialog) {
    fonts.want(kEditFontSize, *st.code_dialog);
    fonts.want(kSmallSize, code_line(st.email_hint));
  }
  fonts.want(kStatusSize, st.status_text);
  // What was typed since the last frame goes into an edit in this one.
  const ImVector<ImWchar>& typed = ImGui::GetIO().InputQueueCharacters;
  std::string chars;
  for (ImWchar ch : typed) {
    char buf[5] = {};
    // Converts each queued character to UTF-8; the zeroed five-byte buffer keeps the result
    // terminated.
    ImTextCharToUtf8(buf, ch);
    chars += buf;
  }
  fonts.want(kEditFontSize, chars);
}

void apply_settings_style() {
  ImGuiStyle& s = ImGui::GetStyle();
  // Resets to the defaults before the dark theme, so repeated calls give the same style.
  s = ImGuiStyle();
  ImGui::StyleColorsDark(&s);
  s.Colors[ImGuiCol_Text] = rgbf(c::kText);
  s.Colors[ImGuiCol_TextDisabled] = rgbf(c::kMuted);  // hints of the edits
  s.Colors[ImGuiCol_WindowBg] = rgbf(c::kRaised);     // the dialogs; the panels paint their own
  s.Colors[ImGuiCol_ChildBg] = rgbf(c::kPanel);
  s.Colors[ImGuiCol_FrameBg] = rgbf(c::kRaised);
  s.Colors[ImGuiCol_Border] = rgbf(c::kBorder);
  s.Colors[ImGuiCol_Separator] = rgbf(c::kBorder);
  s.WindowBorderSize = 1.0f;
  s.Colors[ImGuiCol_Button] = rgbf(c::kRaised);
  s.Colors[ImGuiCol_ButtonHovered] = rgbf(c::kHover);
  s.Colors[ImGuiCol_ButtonActive] = rgbf(c::kHover);
  s.Colors[ImGuiCol_FrameBgHovered] = rgbf(c::kHover);
  s.Colors[ImGuiCol_FrameBgActive] = rgbf(c::kHover);
  s.Colors[ImGuiCol_TextSelectedBg] = rgbf(c::kAccent, 0.35f);
  s.AntiAliasedLinesUseTex = false;  // the atlas has no baked lines
}

// Draws one frame: title bar, central panel, then the dialogs last so they lie above the panel;
// the output carries requests such as closing or animating for the caller.
SettingsFrameOutput draw_setup_dialogs(SettingsState& st, const window_kit::GlyphFonts& fonts) {
  SettingsFrameOutput out;
  draw_title_bar(st, fonts, out);

  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, kTitleBarHeight));
  // The panel fills the display below the title bar and is kept at least 1 point high.
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, std::max(io.DisplaySize.y - kTitleBarHeight, 1.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(c::kPanel));
  ImGui::Begin("central", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  draw_central_panel(st, fonts, out);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);

  // Each dialog shows only while its slot is set, and its close handler runs within this frame.
  show_dialog(
      st.pc_name_dialog, kPcNameDialog,
      [&](std::string& v, DialogFlags& f, bool appearing) { draw_pc_name_dialog(fonts, v, f, appearing); },
      [&](bool confirmed, const std::string& v) { pc_name_dialog_closed(st, confirmed, v); });
  show_dialog(
      st.code_dialog, kCodeDialog,
      [&](std::string& v, DialogFlags& f, bool appearing) { draw_otp_dialog(fonts, st.email_hint, v, f, appearing); },
      [&](bool confirmed, const std::string& v) { code_dialog_closed(st, confirmed, v); });
  return out;
}

}  // namespace drovane::service

/*
 * Draws the window's whole interface each frame with Dear ImGui and reports what the user did
 * through a FrameOutput. show_ui lays out a title bar and a central panel, and show_main_screen
 * picks the key entry, notice, connecting or connected screen from the FrameInput's screen
 * variant. Chat bubbles and the chat field are wrapped with wrap_text_rows and cached in the
 * caller's ChatView between frames, keyed on text size, wrap width, font and font generation.
 * want_shown_glyphs announces the outside texts a frame shows so the font atlas can hold their
 * characters, and apply_window_style sets the toolkit style this drawing relies on.
 */
#include "window/screens.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace drovane::target {

// ---------------------------------------------------------------------------
// Pure rules

std::string filter_key(std::string_view key) {
  // Keeps only ASCII digits and stops at six: "12a-34 5678" gives "123456", and a key with no
  // digits gives an empty string.
  std::string out;
  for (char c : key) {
    if (c >= '0' && c <= '9') out.push_back(c);
    // The check follows the push, so the loop ends right after the sixth digit and the rest of the
    // key is not scanned.
    if (out.size() == 6) break;
  }
  return out;
}

std::string format_connected_time(int64_t seconds) {
  // Negative durations show as 00:00:00.
  if (seconds < 0) seconds = 0;
  // Hours do not wrap at 24, so 90061 seconds gives "25:01:01", and past 99 hours the hour field
  // simply grows.
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string connected_title_line(const std::optional<AgentIdentityRecord>& agent) {
  // Order of preference: no agent record, then the controller name, then the id with its channel,
  // then the channel alone.
  if (!agent) return "상담원 연결됨";
  if (!agent->controller.empty()) return fmt::format("제어: {}", agent->controller);
  if (!agent->id.empty()) return fmt::format("ID: {} · 채널 {}", agent->id, agent->channel);
  return fmt::format("채널 {}", agent->channel);
}

ChatLineView classify_chat_line(std::string_view line) {
  constexpr std::string_view own = "나: ";
  constexpr std::string_view agent = "상담원: ";
  // A line with the own prefix is drawn as the user's; a line with the agent prefix and any other
  // line both go to the agent side, only the agent prefix being cut off.
  if (line.starts_with(own)) return {true, line.substr(own.size())};
  if (line.starts_with(agent)) return {false, line.substr(agent.size())};
  return {false, line};
}

uint32_t chat_input_row_count(std::string_view text, float wrap_width, const GlyphAdvance& advance) {
  // Three rows are all the field grows to: no need to wrap the rest.
  size_t rows = wrap_text_rows(text, wrap_width, advance, 3).size();
  // Whatever count wrap_text_rows returns is held to 1 to 3, so even zero rows count as one row.
  return std::clamp<uint32_t>(static_cast<uint32_t>(rows), 1, 3);
}

std::optional<std::string> prepare_chat_line(std::string text) {
  // Line feeds become spaces first, so a multi-line text is sent as one line; then white space at
  // both ends is trimmed.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::string trimmed = trim_white_space(text);
  // A text of only blanks and line feeds gives nullopt: there is nothing to send.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

float chat_area_max_height(float available, uint32_t rows) {
  // Mirrors show_chat_input's row (22 per row plus 16, at least 44) plus the 6 and 16 gaps after
  // the chat area in show_connected_screen. For 2 rows and 400 available: input 60, reserved 60 +
  // 22 = 82, result 318; the chat area never drops below 80.
  float input_h = 22.0f * static_cast<float>(std::clamp<uint32_t>(rows, 1, 3)) + 16.0f;
  return std::max(available - (std::max(input_h, 44.0f) + 6.0f + 16.0f), 80.0f);
}

// ---------------------------------------------------------------------------
// What the chat keeps between frames

namespace {
// The lambda holds the font pointer, so the font must outlive the returned GlyphAdvance.
GlyphAdvance advance_in(const ImFont* f) {
  return [f](uint32_t c) { return f->GetCharAdvance(static_cast<ImWchar>(c)); };
}
}  // namespace

// A layout is redone when it has no rows or when the text length, wrap width, font or font
// generation changed; the text itself is not compared here, and field_rows adds that comparison
// for the editable field.
bool ChatView::stale(const Layout& l, size_t size, float wrap, const ImFont* font, uint64_t generation) const {
  return l.text.rows.empty() || l.size != size || l.wrap != wrap || l.font != font || l.generation != generation;
}

void ChatView::wrap(Layout& l, std::string_view text, float wrap, const ImFont* font, uint64_t generation) {
  l.size = text.size();
  l.wrap = wrap;
  l.font = font;
  l.generation = generation;
  // Rows depend on the font's advances, which is why the font and its generation are part of the
  // cache key.
  l.text.rows = wrap_text_rows(text, wrap, advance_in(font));
  l.text.width = rows_width(l.text.rows);
  // layouts_made_ counts every rewrap.
  ++layouts_made_;
}

void ChatView::follow_history(uint64_t dropped) {
  if (dropped < dropped_seen_) {  // another history: nothing cached applies
    bubbles_.clear();
  } else {
    // The history lost `gone` more lines from its front since the last call, so as many cached
    // layouts leave the front and slot i stays matched to history line i. E.g. dropped_seen_ 10
    // and dropped 13 remove the first three layouts; if fewer are cached, all go.
    const uint64_t gone = dropped - dropped_seen_;
    bubbles_.erase(bubbles_.begin(),
                   bubbles_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(gone, bubbles_.size())));
  }
  dropped_seen_ = dropped;
}

const ChatView::Wrapped& ChatView::bubble_rows(size_t index, std::string_view text, float wrap_width,
                                               const ImFont* font, uint64_t generation) {
  // The cache grows on demand; new slots have no rows, so they are stale and are wrapped just
  // below.
  if (index >= bubbles_.size()) bubbles_.resize(index + 1);
  Layout& l = bubbles_[index];
  if (stale(l, text.size(), wrap_width, font, generation)) wrap(l, text, wrap_width, font, generation);
  return l.text;
}

const ChatView::Wrapped& ChatView::field_rows(std::string_view text, float wrap_width, const ImFont* font,
                                              uint64_t generation) {
  // The field's text can change while keeping its length (typing over a selection), so it is also
  // compared with a stored copy.
  if (stale(field_layout_, text.size(), wrap_width, font, generation) || field_text_ != text) {
    field_text_.assign(text);
    wrap(field_layout_, text, wrap_width, font, generation);
  }
  return field_layout_.text;
}

const std::vector<std::string_view>& fixed_window_texts() {
  // The window's fixed strings, plus the digits, colon and middle dot used by the timer and the
  // title lines, which the font loader bakes in from the start; a new fixed string drawn by the
  // window belongs in this list.
  static const std::vector<std::string_view> texts = {
      "Drovane",
      "원격제어",
      "상담원 번호를 입력하세요",
      "상담원이 안내한 6자리 번호를",
      "아래에 입력해 주세요.",
      "연결하기",
      "암호화된 보안 연결로 보호됩니다",
      "원격제어 연결됨",
      "접속 시간",
      "연결 끊기",
      "상담원 연결됨",
      "상담원이 메시지를 보내면 여기에 표시됩니다.",
      "서버 주소와 6자리 키를 모두 입력하세요.",
      "연결 중...",
      "0123456789:·",
  };
  return texts;
}

// ---------------------------------------------------------------------------
// Drawing helpers

namespace {

// The central panel starts right below this height.
constexpr float kTitleBarHeight = 52.0f;

// Takes 0xRRGGBB and an alpha: 0x3366CC gives red 0x33, green 0x66, blue 0xCC.
ImU32 rgb(uint32_t c, int alpha = 255) { return IM_COL32((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, alpha); }

// Every panel is a fixed, undecorated window that never takes focus on appearing or saves
// settings, so its place and size come only from this code.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;

// Spacing is an empty item of height h, since ItemSpacing is zero and every vertical gap in this
// file is explicit.
void gap(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

ImVec2 text_size(ImFont* f, std::string_view s) {
  // Measures one unwrapped line: no width limit and a wrap width of 0.
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

// One row of text. The toolkit reserves the vertices of the whole text at
// once, so text from outside comes here only as rows of wrap_text_rows().
void draw_text(ImDrawList* dl, ImFont* f, ImVec2 pos, ImU32 c, std::string_view s) {
  // Positions are floored so glyphs start on whole pixels.
  dl->AddText(f, f->FontSize, ImVec2(std::floor(pos.x), std::floor(pos.y)), c, s.data(), s.data() + s.size());
}

// One line of text centred across the available width.
void centred_text(ImFont* f, ImU32 c, std::string_view s) {
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = text_size(f, s).x;
  draw_text(ImGui::GetWindowDrawList(), f, ImVec2(p.x + (aw - w) * 0.5f, p.y), c, s);
  // The draw list does not move the layout cursor, so a dummy item reserves the line's height
  // across the width.
  ImGui::Dummy(ImVec2(aw, f->FontSize));
}

// A row holds byte offsets into the text; the view covers [begin, end).
std::string_view row_text(std::string_view text, const TextRow& r) { return text.substr(r.begin, r.end - r.begin); }

// Whether a band of rows [top, bottom) lies inside the draw list's clip rect.
bool in_view(ImDrawList* dl, float top, float bottom) {
  return bottom > dl->GetClipRectMin().y && top < dl->GetClipRectMax().y;
}

// Text wrapped to the available width, every row centred; rows out of view
// only take their room.
void centred_wrapped_text(ImFont* f, ImU32 c, std::string_view s) {
  if (s.empty()) return;
  // The width is held at least 1, so a collapsed panel still wraps with a positive width.
  float aw = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const TextRow& r : wrap_text_rows(s, aw, advance_in(f))) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Rows outside the clip rect are not drawn but still reserve their height, so the scroll
    // extent stays the same.
    if (in_view(dl, p.y, p.y + f->FontSize))
      draw_text(dl, f, ImVec2(p.x + (aw - r.width) * 0.5f, p.y), c, row_text(s, r));
    ImGui::Dummy(ImVec2(aw, f->FontSize));
  }
}

void paint_logo_mark(ImDrawList* dl, ImVec2 min, float s) {
  // Proportions scale with s: corner radius 27 %, ring radius 22 % with a 7.5 % stroke, dot 8 %;
  // at s = 64 the ring's radius is about 14 px.
  dl->AddRectFilled(min, ImVec2(min.x + s, min.y + s), rgb(colour::kAccent), 0.27f * s);
  ImVec2 c(min.x + s * 0.5f, min.y + s * 0.5f);
  dl->AddCircle(c, 0.22f * s, rgb(colour::kWhite), 48, 0.075f * s);
  dl->AddCircleFilled(c, 0.08f * s, rgb(colour::kWhite), 24);
}

enum class TitleButton { Close, Minimise };

// A 30 x 30 title-bar button; returns {clicked, hovered}.
std::pair<bool, bool> window_button(ImVec2 local_pos, TitleButton kind) {
  ImGui::SetCursorPos(local_pos);
  // The two kinds get different ids, so the buttons stay separate items in one window.
  bool clicked = ImGui::InvisibleButton(kind == TitleButton::Close ? "##close" : "##minimise", ImVec2(30, 30));
  bool hovered = ImGui::IsItemHovered();
  ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Only a hovered button gets a background and border; the close button's border uses the alert
  // colour.
  if (hovered) {
    ImVec2 a(mn.x + 0.5f, mn.y + 0.5f), b(mx.x - 0.5f, mx.y - 0.5f);
    dl->AddRectFilled(a, b, rgb(colour::kBackground), 6.0f);
    dl->AddRect(a, b, rgb(kind == TitleButton::Close ? colour::kAlertBorder : colour::kBorder), 6.0f, 0, 1.0f);
  }
  ImVec2 c((mn.x + mx.x) * 0.5f, (mn.y + mx.y) * 0.5f);
  if (kind == TitleButton::Close) {
    ImU32 col = rgb(hovered ? colour::kAlert : colour::kSecondaryText);
    dl->AddLine(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), col, 1.6f);
    dl->AddLine(ImVec2(c.x - 5, c.y + 5), ImVec2(c.x + 5, c.y - 5), col, 1.6f);
  } else {
    dl->AddLine(ImVec2(c.x - 5, c.y + 3), ImVec2(c.x + 5, c.y + 3), rgb(colour::kSecondaryText), 1.6f);
  }
  return {clicked, hovered};
}

void show_title_text(ImDrawList* dl, ImVec2 origin, const FontSource& fonts) {
  // The 22 px mark is centred in the 52 px bar: its top sits at (52 - 22) / 2 = 15.
  paint_logo_mark(dl, ImVec2(origin.x + 14, origin.y + (kTitleBarHeight - 22) * 0.5f), 22);
  ImFont* f16 = fonts.font(16);
  ImFont* f13 = fonts.font(13);
  float x = origin.x + 14 + 22 + 8;
  draw_text(dl, f16, ImVec2(x, origin.y + (kTitleBarHeight - 16) * 0.5f), rgb(colour::kMainText), "Drovane");
  // The smaller caption starts 6 px after the measured brand name.
  x += text_size(f16, "Drovane").x + 6;
  draw_text(dl, f13, ImVec2(x, origin.y + (kTitleBarHeight - 13) * 0.5f + 1), rgb(colour::kSecondaryText), "원격제어");
}

void show_title_bar(float width, const FontSource& fonts, FrameOutput& out) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, kTitleBarHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##titlebar", nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 o = ImGui::GetWindowPos();

  ImGui::SetCursorPos(ImVec2(0, 0));
  // A bar-wide invisible button takes presses for dragging; SetItemAllowOverlap lets the window
  // buttons submitted after it still take their clicks.
  ImGui::InvisibleButton("titlebar_drag", ImVec2(width, kTitleBarHeight));
  ImGui::SetItemAllowOverlap();
  bool bar_active = ImGui::IsItemActive();

  show_title_text(dl, o, fonts);

  // The 30 px buttons are centred in the bar (y = 11) and placed from the right edge: 6 px margin,
  // close first, then 4 px and the minimise button.
  float y = (kTitleBarHeight - 30) * 0.5f;
  auto [close_clicked, close_hovered] = window_button(ImVec2(width - 6 - 30, y), TitleButton::Close);
  auto [min_clicked, min_hovered] = window_button(ImVec2(width - 6 - 30 - 4 - 30, y), TitleButton::Minimise);
  out.close |= close_clicked;
  out.minimise |= min_clicked;
  // A drag counts only while the bar button is held and the left button drags, and not while
  // either window button is hovered.
  if (bar_active && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !close_hovered && !min_hovered) out.drag = true;

  // A one-pixel line along the bar's bottom edge.
  dl->AddRectFilled(ImVec2(o.x, o.y + kTitleBarHeight - 1), ImVec2(o.x + width, o.y + kTitleBarHeight),
                    rgb(colour::kBorder));
  ImGui::End();
  ImGui::PopStyleVar();
}

void show_security_footer(const FontSource& fonts) {
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  // The footer block counts as 210 px wide and is centred; in a narrower panel lead is 0 and it
  // starts at the left.
  float lead = std::max(0.0f, (aw - 210.0f) * 0.5f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float c = p.x + lead + 7.0f, t = p.y + 1.0f, b = p.y + 16.0f - 1.0f;
  // A six-point shield outline around x = c, as tall as the 16 px footer line less a pixel at each
  // end.
  ImVec2 pts[6] = {{c, t}, {c + 5.5f, t + 3}, {c + 5.5f, t + 7}, {c, b}, {c - 5.5f, t + 7}, {c - 5.5f, t + 3}};
  dl->AddPolyline(pts, 6, rgb(colour::kFooterText), ImDrawFlags_Closed, 1.2f);
  ImFont* f12 = fonts.font(12);
  draw_text(dl, f12, ImVec2(p.x + lead + 14 + 6, p.y + 2), rgb(colour::kFooterText), "암호화된 보안 연결로 보호됩니다");
  ImGui::Dummy(ImVec2(aw, 16));
}

int digit_only_filter(ImGuiInputTextCallbackData* data) {
  // Returning nonzero discards the typed character, so only 0 to 9 reach the buffer.
  return (data->EventChar >= '0' && data->EventChar <= '9') ? 0 : 1;
}

void show_key_entry_screen(const FrameInput& in, const std::string* notice, const FontSource& fonts, FrameOutput& out) {
  ImGui::BeginChild("key_scroll", ImGui::GetContentRegionAvail(), false, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float aw = ImGui::GetContentRegionAvail().x;
  float x0 = ImGui::GetCursorPosX();

  // Letters, blanks and anything pasted never stay in the key.
  *in.key = filter_key(*in.key);

  gap(34);
  ImVec2 p = ImGui::GetCursorScreenPos();
  // The 64 px mark is centred and floored to a whole pixel.
  paint_logo_mark(dl, ImVec2(std::floor(p.x + (aw - 64) * 0.5f), p.y), 64);
  ImGui::Dummy(ImVec2(aw, 64));
  gap(22);
  centred_text(fonts.font(22), rgb(colour::kMainText), "상담원 번호를 입력하세요");
  gap(8);
  centred_text(fonts.font(14), rgb(colour::kSecondaryText), "상담원이 안내한 6자리 번호를");
  gap(4);
  centred_text(fonts.font(14), rgb(colour::kSecondaryText), "아래에 입력해 주세요.");
  if (notice) {
    gap(8);
    // A notice can be long, so it is wrapped and centred row by row instead of drawn as one line.
    centred_wrapped_text(fonts.font(13), rgb(colour::kAlert), *notice);
  }
  gap(22);

  // The digit field: a text field without visible text, cursor or frame, with
  // six boxes painted over it that show the digits.
  float fx = std::floor(x0 + (aw - 306) * 0.5f);
  ImGui::SetCursorPosX(fx);
  ImVec2 fmin = ImGui::GetCursorScreenPos();
  // Seven bytes hold six digits and the terminator; snprintf cuts a longer key to six.
  char buf[7] = {};
  std::snprintf(buf, sizeof buf, "%s", in.key->c_str());
  ImGui::PushFont(fonts.font(24));
  // A vertical padding of (54 - 24) / 2 = 15 makes the invisible field 54 px tall, as tall as the
  // painted boxes.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (54 - 24) * 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // All six pushed colours are transparent, which the PopStyleColor(6) below must match.
  for (ImGuiCol c : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_Text,
                     ImGuiCol_TextSelectedBg, ImGuiCol_Border})
    ImGui::PushStyleColor(c, IM_COL32(0, 0, 0, 0));
  // Focus returns to the field while the key is incomplete and no other item is active, so digits
  // can be typed without a click.
  if (in.key->size() < 6 && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(306);
  bool edited = ImGui::InputText("##key", buf, sizeof buf, ImGuiInputTextFlags_CallbackCharFilter, digit_only_filter);
  bool focused = ImGui::IsItemActive();
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  *in.key = filter_key(buf);
  // Once an edit brings the key to six digits the field gives up focus and the box highlight goes;
  // Enter below still connects.
  if (edited && in.key->size() == 6 && focused) {
    ImGui::ClearActiveID();
    focused = false;
  }
  ImFont* f24 = fonts.font(24);
  for (int i = 0; i < 6; ++i) {
    // Boxes are 42 px wide on a 50 px pitch with 14 px more after the third; the sixth ends at 5 *
    // 50 + 14 + 42 = 306, the field width.
    float bx = fmin.x + static_cast<float>(i) * 50.0f + (i >= 3 ? 14.0f : 0.0f);
    ImVec2 a(bx, fmin.y), b(bx + 42, fmin.y + 54);
    dl->AddRectFilled(a, b, rgb(colour::kWhite), 12.0f);
    // The highlighted box is the next to fill: with four digits typed, box index 4.
    bool current = focused && static_cast<size_t>(i) == in.key->size();
    dl->AddRect(a, b, current ? rgb(colour::kAccent) : rgb(colour::kBorder), 12.0f, 0, current ? 2.0f : 1.5f);
    if (static_cast<size_t>(i) < in.key->size()) {
      // Each digit is one byte of the key, which holds because filter_key leaves only ASCII
      // digits.
      std::string_view d(in.key->data() + i, 1);
      ImVec2 ts = text_size(f24, d);
      draw_text(dl, f24, ImVec2(bx + (42 - ts.x) * 0.5f, fmin.y + (54 - ts.y) * 0.5f), rgb(colour::kMainText), d);
    }
  }
  gap(24);

  ImGui::SetCursorPosX(std::floor(x0 + (aw - 312) * 0.5f));
  bool clicked = ImGui::InvisibleButton("##connect", ImVec2(312, 50));
  bool hovered = ImGui::IsItemHovered();
  ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
  dl->AddRectFilled(bmin, bmax, rgb(hovered ? colour::kAccentHover : colour::kAccent), 14.0f);
  ImFont* f16 = fonts.font(16);
  ImVec2 ts = text_size(f16, "연결하기");
  draw_text(dl, f16, ImVec2(bmin.x + (312 - ts.x) * 0.5f, bmin.y + (50 - ts.y) * 0.5f), rgb(colour::kWhite),
            "연결하기");
  // A click connects whatever the key holds, while Enter connects only with all six digits.
  if (clicked) out.connect = true;
  // Repeat is off, so a held Enter counts once.
  bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (enter && in.key->size() == 6) out.connect = true;

  gap(14);
  show_security_footer(fonts);
  ImGui::EndChild();
}

void paint_spinner(const std::string& status, const FontSource& fonts, FrameOutput& out) {
  gap(40);
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = 10.0f;
  ImVec2 c(p.x + aw * 0.5f, p.y + r);
  // The arc's start turns 6 radians per second, and a three-quarter arc (1.5 pi) is stroked from
  // it.
  float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  dl->PathArcTo(c, r - 1.5f, start, start + IM_PI * 1.5f, 32);
  dl->PathStroke(rgb(colour::kMainText), 0, 3.0f);
  ImGui::Dummy(ImVec2(aw, 2 * r));
  gap(12);
  centred_wrapped_text(fonts.font(14), rgb(colour::kSecondaryText), status);
  // Set because the spinner's picture depends on the clock and changes from frame to frame.
  out.animating = true;
}

void show_status_mark(ImDrawList* dl, ImVec2 min) {
  ImVec2 c(min.x + 7.5f, min.y + 7.5f);
  dl->AddCircle(c, 6.5f, rgb(colour::kGreen), 32, 1.8f);
  dl->AddCircleFilled(c, 2.5f, rgb(colour::kGreen), 16);
}

void show_connected_card(const FrameInput& in, const FontSource& fonts, FrameOutput& out) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float aw = ImGui::GetContentRegionAvail().x;
  float x0 = ImGui::GetCursorPosX();
  // The card spans the panel with 16 px margins on both sides, but is never narrower than 40 px.
  float cw = std::max(aw - 32.0f, 40.0f);
  ImGui::SetCursorPosX(x0 + 16);
  ImVec2 p = ImGui::GetCursorScreenPos();

  ImFont* f15 = fonts.font(15);
  ImFont* f12 = fonts.font(12);
  ImFont* f11 = fonts.font(11);
  ImFont* f17 = fonts.font(17);
  // Card height 54: 12 px top padding, the 15 px header, 3 px gap, the 12 px agent line and 12 px
  // bottom padding.
  const float card_h = 12 + 15 + 3 + 12 + 12;
  dl->AddRectFilled(p, ImVec2(p.x + cw, p.y + card_h), rgb(colour::kCardFill), 12.0f);
  dl->AddRect(p, ImVec2(p.x + cw, p.y + card_h), rgb(colour::kCardBorder), 12.0f, 0, 1.0f);

  // Left column: header and the agent line.
  float lx = p.x + 16, ty = p.y + 12;
  show_status_mark(dl, ImVec2(lx, ty));
  draw_text(dl, f15, ImVec2(lx + 15 + 6, ty), rgb(colour::kGreen), "원격제어 연결됨");
  // The agent's name can be long: only its first row, clipped, shows.
  std::string title = connected_title_line(in.agent);
  // The agent line may reach up to 90 px before the card's right edge, where the time column sits.
  float title_w = std::max(p.x + cw - 90 - lx, 1.0f);
  // Only one row is asked for, and the clip rect hides whatever of it still overshoots the column.
  auto first_row = wrap_text_rows(title, title_w, advance_in(f12), 1);
  dl->PushClipRect(ImVec2(lx, ty), ImVec2(p.x + cw - 90, p.y + card_h), true);
  draw_text(dl, f12, ImVec2(lx, ty + 15 + 3), rgb(colour::kGreen, colour::kCardAgentLineAlpha),
            row_text(title, first_row.front()));
  dl->PopClipRect();

  // Right column: connected time, right-aligned.
  float rx = p.x + cw - 16;
  // The caption and the time are right-aligned by subtracting their measured widths from rx.
  ImVec2 cap = text_size(f11, "접속 시간");
  draw_text(dl, f11, ImVec2(rx - cap.x, ty + 1), rgb(colour::kGreen, colour::kCardTimeCaptionAlpha), "접속 시간");
  std::string time = format_connected_time(in.elapsed_s);
  ImVec2 tsz = text_size(f17, time);
  draw_text(dl, f17, ImVec2(rx - tsz.x, ty + 11 + 2), rgb(colour::kGreen), time);
  ImGui::Dummy(ImVec2(cw, card_h));

  gap(10);
  ImGui::SetCursorPosX(x0 + 16);
  bool clicked = ImGui::InvisibleButton("##disconnect", ImVec2(cw, 46));
  bool hovered = ImGui::IsItemHovered();
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  dl->AddRectFilled(a, b, hovered ? rgb(colour::kAlertBorder, colour::kDisconnectHoverAlpha) : rgb(colour::kWhite),
                    12.0f);
  dl->AddRect(a, b, rgb(colour::kAlertBorder), 12.0f, 0, 1.5f);
  ImVec2 ts = text_size(f15, "연결 끊기");
  // The label block is the cross and its gap (22 px) plus the text, centred together in the
  // button.
  float bw = ts.x + 22;
  float bx = std::floor(a.x + (cw - bw) * 0.5f);
  float cy = (a.y + b.y) * 0.5f;
  ImVec2 xc(bx + 7, cy);
  dl->AddLine(ImVec2(xc.x - 5, xc.y - 5), ImVec2(xc.x + 5, xc.y + 5), rgb(colour::kAlert), 1.8f);
  dl->AddLine(ImVec2(xc.x - 5, xc.y + 5), ImVec2(xc.x + 5, xc.y - 5), rgb(colour::kAlert), 1.8f);
  draw_text(dl, f15, ImVec2(bx + 22, cy - ts.y * 0.5f), rgb(colour::kAlert), "연결 끊기");
  // Disconnect reports the same close request as the title bar's close button.
  if (clicked) out.close = true;
}

void show_chat_bubble(size_t index, ChatLineView line, const FontSource& fonts, ChatView& view) {
  gap(5);
  ImFont* f14 = fonts.font(14);
  float aw = ImGui::GetContentRegionAvail().x;
  // A bubble is at most 74 % of the width left after 14 px margins, and its text wraps 28 px
  // narrower for the padding; aw 400 gives max_w 275.3 and wrap 247.3.
  float max_w = std::max(0.74f * (aw - 28.0f), 40.0f);
  float wrap = std::max(max_w - 28.0f, 12.0f);
  const auto& wrapped = view.bubble_rows(index, line.text, wrap, f14, fonts.generation());
  const auto& rows = wrapped.rows;
  const float lh = f14->FontSize;
  // The bubble fits its widest row plus padding, and its rows plus 10 px above and below.
  float w = std::ceil(wrapped.width) + 28.0f, h = lh * static_cast<float>(rows.size()) + 20.0f;
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A bubble wholly outside the clip rect draws nothing, yet the dummy below still takes its
  // height.
  if (in_view(dl, p.y, p.y + h)) {
    float x = line.own ? p.x + aw - 14.0f - w : p.x + 14.0f;
    dl->AddRectFilled(ImVec2(x, p.y), ImVec2(x + w, p.y + h), rgb(line.own ? colour::kAccent : colour::kAgentBubble),
                      14.0f);
    // Only the rows in view are drawn, each on its own.
    const float top = p.y + 10.0f;
    const float clip_top = dl->GetClipRectMin().y, clip_bottom = dl->GetClipRectMax().y;
    // first is the first row whose bottom reaches the clip top: top 100, lh 14 and clip top 150
    // give (150 - 100) / 14 = 3, so rows 0 to 2 are skipped.
    size_t first = top + lh >= clip_top ? 0 : static_cast<size_t>((clip_top - top) / lh);
    ImU32 col = rgb(line.own ? colour::kWhite : colour::kMainText);
    for (size_t r = first; r < rows.size(); ++r) {
      float y = top + lh * static_cast<float>(r);
      // Rows are in order, so the first one starting at or below the clip bottom ends the loop.
      if (y >= clip_bottom) break;
      draw_text(dl, f14, ImVec2(x + 14, y), col, row_text(line.text, rows[r]));
    }
  }
  ImGui::Dummy(ImVec2(std::max(aw, 40.0f), h));
}

void show_chat_lines(const ChatHistory& history, const FontSource& fonts, ChatView& view) {
  // This has to come before bubble_rows is asked by index, so the cached slots line up with the
  // history after old lines left its front.
  view.follow_history(history.dropped());
  gap(4);
  if (history.empty()) {
    gap(20);
    centred_text(fonts.font(13), rgb(colour::kFooterText), "상담원이 메시지를 보내면 여기에 표시됩니다.");
  }
  for (size_t i = 0; i < history.size(); ++i) show_chat_bubble(i, classify_chat_line(history[i]), fonts, view);
  gap(4);
}

// The chat field is the toolkit's multi-line text field for editing (keys,
// clipboard, undo), but the toolkit does not wrap such a field, so it is kept
// invisible and its text, selection and caret are drawn here, wrapped to the
// field's width. Where the toolkit's unwrapped idea of rows would differ from
// what is shown (a mouse press or drag, the up and down keys), the field's
// callback puts the caret where the wrapped rows say.
struct ChatFieldFrame {
  // The chat view whose field state and layout cache the callback reads and updates.
  ChatView* view = nullptr;
  const ImFont* font = nullptr;
  // The font generation, part of the layout cache key.
  uint64_t generation = 0;
  // The wrap width of the field's rows; drawing uses the same value, so a click lands where the
  // text is shown.
  float wrap = 0;
  ImVec2 text_min, text_max;  // the field's text area on the screen
};

size_t field_offset_at(const ChatFieldFrame& f, std::string_view text, const std::vector<TextRow>& rows, ImVec2 at) {
  const float lh = f.font->FontSize;
  // Screen y becomes a wrapped row: the row within the visible ones plus the field's first shown
  // row. With lh 14, a point 30 px below text_min and first_row 2, that is row 4.
  float row_f = std::floor((at.y - f.text_min.y) / lh) + static_cast<float>(f.view->field.first_row);
  // A point above the text gives row 0, one below it the last row.
  size_t row = row_f <= 0 ? 0 : std::min(static_cast<size_t>(row_f), rows.size() - 1);
  return offset_at(text, rows, row, at.x - f.text_min.x, advance_in(f.font));
}

int chat_field_callback(ImGuiInputTextCallbackData* d) {
  auto& f = *static_cast<ChatFieldFrame*>(d->UserData);
  auto& field = f.view->field;
  std::string_view text(d->Buf, static_cast<size_t>(d->BufTextLen));
  // The field uses CallbackAlways, so this runs each frame the field is active, wrapping the
  // buffer through the same cache as the drawing.
  const auto& rows = f.view->field_rows(text, f.wrap, f.font, f.generation).rows;
  const ImGuiIO& io = ImGui::GetIO();
  auto put = [&](size_t anchor, size_t caret) {
    d->SelectionStart = static_cast<int>(anchor);
    d->SelectionEnd = d->CursorPos = static_cast<int>(caret);
  };
  // The field's own rectangle: its text area and the padding above and below.
  bool inside = io.MousePos.x >= f.text_min.x && io.MousePos.x < f.text_max.x && io.MousePos.y >= f.text_min.y - 4 &&
                io.MousePos.y < f.text_max.y + 4;
  // A fresh single press inside the field starts a selection at the wrapped position, or with
  // Shift extends from the old selection start; double clicks are left to the toolkit.
  if (io.MouseClicked[0] && !io.MouseDoubleClicked[0] && inside) {
    size_t at = field_offset_at(f, text, rows, io.MousePos);
    field.anchor = io.KeyShift ? std::min(field.selection_start, text.size()) : at;
    field.selecting = true;
    put(field.anchor, at);
  } else if (field.selecting && io.MouseDown[0]) {
    put(std::min(field.anchor, text.size()), field_offset_at(f, text, rows, io.MousePos));
  } else {
    field.selecting = false;
    // Up and Down move by wrapped rows instead of the toolkit's line feeds.
    int delta = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow))     ? -1
                : ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow)) ? 1
                                                                              : 0;
    if (delta != 0) {
      // From where the caret was before the toolkit moved it by line feeds.
      size_t from = std::min(field.cursor, text.size());
      size_t to = offset_on_next_row(text, rows, from, delta, advance_in(f.font));
      // With Shift, an existing selection keeps its start as anchor; without one, the caret's old
      // place is the anchor.
      size_t anchor = field.selection_start != field.selection_end ? field.selection_start : from;
      put(io.KeyShift ? std::min(anchor, text.size()) : to, to);
    }
  }
  // The final positions are stored, so the drawing code and the next callback see where the caret
  // and selection ended up.
  field.cursor = static_cast<size_t>(d->CursorPos);
  field.selection_start = static_cast<size_t>(d->SelectionStart);
  field.selection_end = static_cast<size_t>(d->SelectionEnd);
  return 0;
}

void show_chat_input(const FrameInput& in, const FontSource& fonts, FrameOutput& out) {
  ChatView& view = *in.chat_view;
  float aw = ImGui::GetContentRegionAvail().x;
  float x0 = ImGui::GetCursorPosX();
  // The row count given in the input sets this frame's height; the count the current text needs is
  // reported in out.chat_input_rows.
  uint32_t rows = std::clamp<uint32_t>(in.chat_input_rows, 1, 3);
  // Same height rule as chat_area_max_height: 22 per row plus 16, inside a row at least 44 tall
  // for the send button.
  float input_h = 22.0f * static_cast<float>(rows) + 16.0f;
  float row_h = std::max(input_h, 44.0f);
  ImVec2 p = ImGui::GetCursorScreenPos();
  float left = p.x + 16, right = p.x + aw - 16;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // Send button, rightmost.
  ImGui::SetCursorScreenPos(ImVec2(right - 44, p.y + (row_h - 44) * 0.5f));
  bool send_clicked = ImGui::InvisibleButton("##send", ImVec2(44, 44));
  bool hovered = ImGui::IsItemHovered();
  ImVec2 sc(right - 22, p.y + row_h * 0.5f);
  dl->AddCircleFilled(sc, 22.0f, rgb(hovered ? colour::kAccentHover : colour::kAccent), 48);
  // The arrow is two triangles sharing the tip and a notch 3 px right of the back corners.
  ImVec2 a(sc.x - 6, sc.y - 6), tip(sc.x + 7, sc.y), c(sc.x - 6, sc.y + 6), notch(sc.x - 3, sc.y);
  dl->AddTriangleFilled(a, tip, notch, rgb(colour::kWhite));
  dl->AddTriangleFilled(notch, tip, c, rgb(colour::kWhite));
  if (send_clicked) out.send = true;

  // Input box.
  float box_w = std::max(right - left - 8 - 44, 40.0f);
  float text_w = std::max(box_w - 32.0f, 20.0f);
  ImVec2 bmin(left, p.y + (row_h - input_h) * 0.5f), bmax(left + box_w, bmin.y + input_h);
  dl->AddRectFilled(bmin, bmax, rgb(colour::kBackground), 18.0f);
  dl->AddRect(bmin, bmax, rgb(colour::kBorder), 18.0f, 0, 1.0f);

  ImFont* f14 = fonts.font(14);
  const float lh = f14->FontSize;
  // The invisible field is the rows plus 4 px of padding above and below, centred in the drawn
  // box.
  float field_h = lh * static_cast<float>(rows) + 8.0f;
  ImVec2 field_pos(bmin.x + 16, bmin.y + (input_h - field_h) * 0.5f);
  // The frame lives only for this call; the callback reaches it through UserData while
  // InputTextMultiline runs.
  ChatFieldFrame frame{&view, f14, fonts.generation(),
                       // a caret after the row's last character stays inside the field
                       std::max(text_w - 1.0f, 1.0f), ImVec2(field_pos.x, field_pos.y + 4),
                       ImVec2(field_pos.x + text_w, field_pos.y + 4 + lh * static_cast<float>(rows))};
  ImGui::SetCursorScreenPos(field_pos);
  ImGui::PushFont(f14);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // The field's own scroll bar (the toolkit needs one of some size) is
  // invisible and a pixel narrow: the drawn rows scroll by themselves.
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 1.0f);
  // Nine transparent colours, matching the PopStyleColor(9) below.
  for (ImGuiCol col :
       {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_Text, ImGuiCol_TextSelectedBg,
        ImGuiCol_ScrollbarBg, ImGuiCol_ScrollbarGrab, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive})
    ImGui::PushStyleColor(col, IM_COL32(0, 0, 0, 0));
  ImGuiID id = ImGui::GetID("##chat");
  // On a reset, an active field is deactivated so the toolkit drops the edit state it keeps for
  // the active field.
  if (in.reset_chat_field && ImGui::GetActiveID() == id) ImGui::ClearActiveID();
  // Focus stays in the chat field whenever no other item is active.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  // NoHorizontalScroll stops the toolkit's own view from scrolling sideways, and CallbackAlways
  // lets chat_field_callback correct the caret every frame.
  ImGui::InputTextMultiline("##chat", in.chat_input, ImVec2(text_w, field_h),
                            ImGuiInputTextFlags_NoHorizontalScroll | ImGuiInputTextFlags_CallbackAlways,
                            chat_field_callback, &frame);
  bool active = ImGui::IsItemActive();
  ImGui::PopStyleColor(9);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  // Enter sends only while the field is active and Shift is not held.
  if (active && enter && !ImGui::GetIO().KeyShift) out.send = true;
  const std::string_view text = *in.chat_input;
  out.chat_input_rows = chat_input_row_count(text, frame.wrap, advance_in(f14));

  // The wrapped text, with the caret's row kept in view.
  const auto& wrapped = view.field_rows(text, frame.wrap, f14, fonts.generation()).rows;
  auto& field = view.field;
  auto adv = advance_in(f14);
  // An inactive field shows no selection and keeps its caret at the end of the text.
  if (!active) field.cursor = field.selection_start = field.selection_end = text.size();
  // The text can have changed since the callback ran, so the caret is clamped into it.
  field.cursor = std::min(field.cursor, text.size());
  CaretPlace caret = caret_place(text, wrapped, field.cursor, adv);
  // The caret's row is brought into view, then first_row is clamped so no empty rows show below
  // the text: with 5 rows, 3 shown and the caret on row 4, first_row becomes 4 + 1 - 3 = 2.
  if (caret.row < field.first_row) field.first_row = caret.row;
  if (caret.row >= field.first_row + rows) field.first_row = caret.row + 1 - rows;
  field.first_row = std::min<size_t>(field.first_row, wrapped.size() > rows ? wrapped.size() - rows : 0);

  dl->PushClipRect(frame.text_min, frame.text_max, true);
  // The selection can be stored either way round and can outlast text that shrank, so its ends are
  // sorted and clamped.
  size_t sel_from = std::min({field.selection_start, field.selection_end, text.size()});
  size_t sel_to = std::min(std::max(field.selection_start, field.selection_end), text.size());
  for (size_t r = field.first_row; r < wrapped.size() && r < field.first_row + rows; ++r) {
    const TextRow& row = wrapped[r];
    float y = frame.text_min.y + lh * static_cast<float>(r - field.first_row);
    // s0 to s1 is the selection's share of this row; an empty share draws no highlight.
    size_t s0 = std::max<size_t>(sel_from, row.begin), s1 = std::min<size_t>(sel_to, row.next);
    if (active && s0 < s1) {
      float x0s = caret_place(text, wrapped, s0, adv).x;
      // A selection that goes on past the row shows a little beyond its end.
      bool goes_on = r + 1 < wrapped.size() && sel_to >= row.next;
      float x1s = goes_on ? row.width + lh * 0.3f : caret_place(text, wrapped, s1, adv).x;
      dl->AddRectFilled(ImVec2(frame.text_min.x + x0s, y), ImVec2(frame.text_min.x + x1s, y + lh),
                        rgb(colour::kAccent, 64));
    }
    draw_text(dl, f14, ImVec2(frame.text_min.x, y), rgb(colour::kMainText), row_text(text, row));
  }
  if (active && caret.row >= field.first_row && caret.row < field.first_row + rows) {
    // The caret is a one-pixel bar in the accent colour.
    float cx = std::floor(frame.text_min.x + std::min(caret.x, text_w - 1.0f));
    float cy = std::floor(frame.text_min.y + lh * static_cast<float>(caret.row - field.first_row));
    dl->AddRectFilled(ImVec2(cx, cy + 1), ImVec2(cx + 1, cy + lh - 1), rgb(colour::kAccent));
  }
  dl->PopClipRect();

  // The send button and field moved the cursor inside this row, so it goes back to the row's start
  // and the whole row height is reserved.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
  ImGui::SetCursorPosX(x0);
  ImGui::Dummy(ImVec2(aw, row_h));
}

void show_connected_screen(const FrameInput& in, const FontSource& fonts, FrameOutput& out) {
  gap(14);
  show_connected_card(in, fonts, out);
  // A self-remote session shows only the card, without chat.
  if (in.self_remote) return;
  gap(10);
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + aw, p.y + 1), rgb(colour::kBorder));
  ImGui::Dummy(ImVec2(aw, 1));
  gap(6);
  float h = chat_area_max_height(ImGui::GetContentRegionAvail().y, in.chat_input_rows);
  ImGui::BeginChild("chat_scroll", ImVec2(aw, h), false, 0);
  // The view sticks to the bottom only if it was there before this frame's lines, so a user
  // scrolled up keeps their place; 0.5 px allows for rounding.
  bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f;
  show_chat_lines(*in.chat_history, fonts, *in.chat_view);
  if (at_bottom) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  gap(6);
  show_chat_input(in, fonts, out);
  gap(16);
}

void show_main_screen(const FrameInput& in, const FontSource& fonts, FrameOutput& out) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, screen::KeyEntry>) {
          show_key_entry_screen(in, nullptr, fonts, out);
        } else if constexpr (std::is_same_v<S, screen::Notice>) {
          show_key_entry_screen(in, &s.message, fonts, out);
        } else if constexpr (std::is_same_v<S, screen::Connecting>) {
          paint_spinner(s.text, fonts, out);
        } else {
          show_connected_screen(in, fonts, out);
        }
      },
      *in.screen);
}

}  // namespace

void want_shown_glyphs(const FrameInput& in, GlyphDemand& demand) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Sizes match where each text is drawn: the notice at 13, the connecting status at 14, the
        // agent line at 12.
        if constexpr (std::is_same_v<S, screen::Notice>) demand.want(13, s.message);
        if constexpr (std::is_same_v<S, screen::Connecting>) demand.want(14, s.text);
        if constexpr (std::is_same_v<S, screen::Connected>) demand.want(12, connected_title_line(in.agent));
      },
      *in.screen);
  if (in.chat_history) {
    // History lines never change: each is looked at once. Counted over every
    // line ever appended, since old lines leave the front of the history.
    const ChatHistory& h = *in.chat_history;
    const uint64_t first = h.dropped(), end = first + h.size();
    uint64_t seen = in.chat_view ? in.chat_view->history_seen_by_fonts : 0;
    if (seen > end) seen = 0;  // another history
    // Starting at first skips lines that left the history before they were looked at.
    for (seen = std::max(seen, first); seen < end; ++seen)
      demand.want(14, classify_chat_line(h[static_cast<size_t>(seen - first)]).text);
    if (in.chat_view) in.chat_view->history_seen_by_fonts = seen;
  }
  // The field's whole text is wanted each frame, since it can change anywhere.
  if (in.chat_input) demand.want(14, *in.chat_input);
  // What was typed since the last frame goes into the chat field during this one.
  char utf8[5];
  // Each queued character is encoded to UTF-8 on its own; the buffer holds up to four bytes and
  // the terminator.
  for (ImWchar c : ImGui::GetIO().InputQueueCharacters) demand.want(14, ImTextCharToUtf8(utf8, c));
}

FrameOutput show_ui(const FrameInput& in, const FontSource& fonts) {
  // Checked up front, even when the current screen shows no chat.
  if (!in.chat_view) throw std::invalid_argument("show_ui needs the window's chat view");
  FrameOutput out;
  ImGuiIO& io = ImGui::GetIO();
  float w = io.DisplaySize.x, h = io.DisplaySize.y;
  // 14 px is the frame's default font until the PopFont at the end.
  ImGui::PushFont(fonts.font(14));
  show_title_bar(w, fonts, out);

  ImGui::SetNextWindowPos(ImVec2(0, kTitleBarHeight));
  // The panel fills the display below the title bar and is at least 1 px high.
  ImGui::SetNextWindowSize(ImVec2(w, std::max(h - kTitleBarHeight, 1.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::Begin("##central", nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  show_main_screen(in, fonts, out);
  ImGui::End();
  ImGui::PopStyleVar();

  // The window has no system border: draw one over everything.
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  ImU32 b = rgb(colour::kBorder);
  // The foreground list draws above both panels: top, bottom, left and right lines, one pixel
  // each.
  fg->AddRectFilled(ImVec2(0, 0), ImVec2(w, 1), b);
  fg->AddRectFilled(ImVec2(0, h - 1), ImVec2(w, h), b);
  fg->AddRectFilled(ImVec2(0, 0), ImVec2(1, h), b);
  fg->AddRectFilled(ImVec2(w - 1, 0), ImVec2(w, h), b);
  ImGui::PopFont();
  return out;
}

void apply_window_style() {
  ImGui::StyleColorsLight();
  ImGuiStyle& s = ImGui::GetStyle();
  s.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(rgb(colour::kBackground));
  // Child windows are transparent, so the panel's background shows through the scroll areas.
  s.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(rgb(colour::kBorder));
  s.Colors[ImGuiCol_Separator] = ImGui::ColorConvertU32ToFloat4(rgb(colour::kBorder));
  s.WindowBorderSize = 0.0f;
  s.ChildBorderSize = 0.0f;
  s.WindowRounding = 0.0f;
  // With zero item spacing, every vertical gap in this file comes from gap().
  s.ItemSpacing = ImVec2(0, 0);
  s.ScrollbarSize = 8.0f;
  s.AntiAliasedLinesUseTex = false;
}

}  // namespace drovane::target

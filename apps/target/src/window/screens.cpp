#include "window/screens.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace drovane::target {

// ---------------------------------------------------------------------------
// Pure rules

std::string filter_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= '0' && c <= '9') out.push_back(c);
    if (out.size() == 6) break;
  }
  return out;
}

std::string format_connected_time(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string connected_title_line(const std::optional<AgentIdentityRecord>& agent) {
  if (!agent) return "상담원 연결됨";
  if (!agent->controller.empty()) return fmt::format("제어: {}", agent->controller);
  if (!agent->id.empty()) return fmt::format("ID: {} · 채널 {}", agent->id, agent->channel);
  return fmt::format("채널 {}", agent->channel);
}

ChatLineView classify_chat_line(std::string_view line) {
  constexpr std::string_view own = "나: ";
  constexpr std::string_view agent = "상담원: ";
  if (line.starts_with(own)) return {true, line.substr(own.size())};
  if (line.starts_with(agent)) return {false, line.substr(agent.size())};
  return {false, line};
}

uint32_t chat_input_row_count(std::string_view text) {
  uint32_t rows = 1 + static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return std::clamp<uint32_t>(rows, 1, 3);
}

std::optional<std::string> prepare_chat_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::string trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

float chat_area_max_height(float available, uint32_t rows) {
  float input_h = 22.0f * static_cast<float>(std::clamp<uint32_t>(rows, 1, 3)) + 16.0f;
  return std::max(available - (std::max(input_h, 44.0f) + 6.0f + 16.0f), 80.0f);
}

const std::vector<std::string_view>& fixed_window_texts() {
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

constexpr float kTitleBarHeight = 52.0f;

ImU32 rgb(uint32_t c, int alpha = 255) {
  return IM_COL32((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, alpha);
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

void gap(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

ImVec2 text_size(ImFont* f, std::string_view s, float wrap = 0.0f) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap, s.data(), s.data() + s.size());
}

void draw_text(ImDrawList* dl, ImFont* f, ImVec2 pos, ImU32 c, std::string_view s, float wrap = 0.0f) {
  dl->AddText(f, f->FontSize, ImVec2(std::floor(pos.x), std::floor(pos.y)), c, s.data(), s.data() + s.size(),
              wrap);
}

// One line of text centred across the available width.
void centred_text(ImFont* f, ImU32 c, std::string_view s) {
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = text_size(f, s).x;
  draw_text(ImGui::GetWindowDrawList(), f, ImVec2(p.x + (aw - w) * 0.5f, p.y), c, s);
  ImGui::Dummy(ImVec2(aw, f->FontSize));
}

// Text wrapped to the available width, every line centred.
void centred_wrapped_text(ImFont* f, ImU32 c, std::string_view s) {
  float aw = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const char* b = s.data();
  const char* e = s.data() + s.size();
  while (b < e) {
    const char* le = f->CalcWordWrapPositionA(1.0f, b, e, aw);
    if (le <= b) {  // a single glyph wider than the line: take it anyway
      unsigned int ch = 0;
      le = b + std::max(1, ImTextCharFromUtf8(&ch, b, e));
    }
    const char* nl = static_cast<const char*>(memchr(b, '\n', static_cast<size_t>(le - b)));
    if (nl) le = nl;
    centred_text(f, c, std::string_view(b, static_cast<size_t>(le - b)));
    b = le;
    while (b < e && (*b == ' ' || *b == '\n')) ++b;
  }
}

void paint_logo_mark(ImDrawList* dl, ImVec2 min, float s) {
  dl->AddRectFilled(min, ImVec2(min.x + s, min.y + s), rgb(colour::kAccent), 0.27f * s);
  ImVec2 c(min.x + s * 0.5f, min.y + s * 0.5f);
  dl->AddCircle(c, 0.22f * s, rgb(colour::kWhite), 48, 0.075f * s);
  dl->AddCircleFilled(c, 0.08f * s, rgb(colour::kWhite), 24);
}

enum class TitleButton { Close, Minimise };

// A 30 x 30 title-bar button; returns {clicked, hovered}.
std::pair<bool, bool> window_button(ImVec2 local_pos, TitleButton kind) {
  ImGui::SetCursorPos(local_pos);
  bool clicked = ImGui::InvisibleButton(kind == TitleButton::Close ? "##close" : "##minimise", ImVec2(30, 30));
  bool hovered = ImGui::IsItemHovered();
  ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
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
  paint_logo_mark(dl, ImVec2(origin.x + 14, origin.y + (kTitleBarHeight - 22) * 0.5f), 22);
  ImFont* f16 = fonts.font(16);
  ImFont* f13 = fonts.font(13);
  float x = origin.x + 14 + 22 + 8;
  draw_text(dl, f16, ImVec2(x, origin.y + (kTitleBarHeight - 16) * 0.5f), rgb(colour::kMainText), "Drovane");
  x += text_size(f16, "Drovane").x + 6;
  draw_text(dl, f13, ImVec2(x, origin.y + (kTitleBarHeight - 13) * 0.5f + 1), rgb(colour::kSecondaryText),
            "원격제어");
}

void show_title_bar(float width, const FontSource& fonts, FrameOutput& out) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, kTitleBarHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##titlebar", nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 o = ImGui::GetWindowPos();

  ImGui::SetCursorPos(ImVec2(0, 0));
  ImGui::InvisibleButton("titlebar_drag", ImVec2(width, kTitleBarHeight));
  ImGui::SetItemAllowOverlap();
  bool bar_active = ImGui::IsItemActive();

  show_title_text(dl, o, fonts);

  float y = (kTitleBarHeight - 30) * 0.5f;
  auto [close_clicked, close_hovered] = window_button(ImVec2(width - 6 - 30, y), TitleButton::Close);
  auto [min_clicked, min_hovered] = window_button(ImVec2(width - 6 - 30 - 4 - 30, y), TitleButton::Minimise);
  out.close |= close_clicked;
  out.minimise |= min_clicked;
  if (bar_active && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !close_hovered && !min_hovered)
    out.drag = true;

  dl->AddRectFilled(ImVec2(o.x, o.y + kTitleBarHeight - 1), ImVec2(o.x + width, o.y + kTitleBarHeight),
                    rgb(colour::kBorder));
  ImGui::End();
  ImGui::PopStyleVar();
}

void show_security_footer(const FontSource& fonts) {
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  float lead = std::max(0.0f, (aw - 210.0f) * 0.5f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float c = p.x + lead + 7.0f, t = p.y + 1.0f, b = p.y + 16.0f - 1.0f;
  ImVec2 pts[6] = {{c, t}, {c + 5.5f, t + 3}, {c + 5.5f, t + 7}, {c, b}, {c - 5.5f, t + 7}, {c - 5.5f, t + 3}};
  dl->AddPolyline(pts, 6, rgb(colour::kFooterText), ImDrawFlags_Closed, 1.2f);
  ImFont* f12 = fonts.font(12);
  draw_text(dl, f12, ImVec2(p.x + lead + 14 + 6, p.y + 2), rgb(colour::kFooterText), "암호화된 보안 연결로 보호됩니다");
  ImGui::Dummy(ImVec2(aw, 16));
}

int digit_only_filter(ImGuiInputTextCallbackData* data) {
  return (data->EventChar >= '0' && data->EventChar <= '9') ? 0 : 1;
}

void show_key_entry_screen(const FrameInput& in, const std::string* notice, const FontSource& fonts,
                           FrameOutput& out) {
  ImGui::BeginChild("key_scroll", ImGui::GetContentRegionAvail(), false, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float aw = ImGui::GetContentRegionAvail().x;
  float x0 = ImGui::GetCursorPosX();

  // Letters, blanks and anything pasted never stay in the key.
  *in.key = filter_key(*in.key);

  gap(34);
  ImVec2 p = ImGui::GetCursorScreenPos();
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
    centred_wrapped_text(fonts.font(13), rgb(colour::kAlert), *notice);
  }
  gap(22);

  // The digit field: a text field without visible text, cursor or frame, with
  // six boxes painted over it that show the digits.
  float fx = std::floor(x0 + (aw - 306) * 0.5f);
  ImGui::SetCursorPosX(fx);
  ImVec2 fmin = ImGui::GetCursorScreenPos();
  char buf[7] = {};
  std::snprintf(buf, sizeof buf, "%s", in.key->c_str());
  ImGui::PushFont(fonts.font(24));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (54 - 24) * 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  for (ImGuiCol c : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_Text,
                     ImGuiCol_TextSelectedBg, ImGuiCol_Border})
    ImGui::PushStyleColor(c, IM_COL32(0, 0, 0, 0));
  if (in.key->size() < 6 && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(306);
  bool edited = ImGui::InputText("##key", buf, sizeof buf, ImGuiInputTextFlags_CallbackCharFilter, digit_only_filter);
  bool focused = ImGui::IsItemActive();
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  *in.key = filter_key(buf);
  if (edited && in.key->size() == 6 && focused) {
    ImGui::ClearActiveID();
    focused = false;
  }
  ImFont* f24 = fonts.font(24);
  for (int i = 0; i < 6; ++i) {
    float bx = fmin.x + static_cast<float>(i) * 50.0f + (i >= 3 ? 14.0f : 0.0f);
    ImVec2 a(bx, fmin.y), b(bx + 42, fmin.y + 54);
    dl->AddRectFilled(a, b, rgb(colour::kWhite), 12.0f);
    bool current = focused && static_cast<size_t>(i) == in.key->size();
    dl->AddRect(a, b, current ? rgb(colour::kAccent) : rgb(colour::kBorder), 12.0f, 0, current ? 2.0f : 1.5f);
    if (static_cast<size_t>(i) < in.key->size()) {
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
  if (clicked) out.connect = true;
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
  float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  dl->PathArcTo(c, r - 1.5f, start, start + IM_PI * 1.5f, 32);
  dl->PathStroke(rgb(colour::kMainText), 0, 3.0f);
  ImGui::Dummy(ImVec2(aw, 2 * r));
  gap(12);
  centred_wrapped_text(fonts.font(14), rgb(colour::kSecondaryText), status);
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
  float cw = std::max(aw - 32.0f, 40.0f);
  ImGui::SetCursorPosX(x0 + 16);
  ImVec2 p = ImGui::GetCursorScreenPos();

  ImFont* f15 = fonts.font(15);
  ImFont* f12 = fonts.font(12);
  ImFont* f11 = fonts.font(11);
  ImFont* f17 = fonts.font(17);
  const float card_h = 12 + 15 + 3 + 12 + 12;
  dl->AddRectFilled(p, ImVec2(p.x + cw, p.y + card_h), rgb(colour::kCardFill), 12.0f);
  dl->AddRect(p, ImVec2(p.x + cw, p.y + card_h), rgb(colour::kCardBorder), 12.0f, 0, 1.0f);

  // Left column: header and the agent line.
  float lx = p.x + 16, ty = p.y + 12;
  show_status_mark(dl, ImVec2(lx, ty));
  draw_text(dl, f15, ImVec2(lx + 15 + 6, ty), rgb(colour::kGreen), "원격제어 연결됨");
  std::string title = connected_title_line(in.agent);
  dl->PushClipRect(ImVec2(lx, ty), ImVec2(p.x + cw - 90, p.y + card_h), true);
  draw_text(dl, f12, ImVec2(lx, ty + 15 + 3), rgb(colour::kGreen, colour::kCardAgentLineAlpha), title);
  dl->PopClipRect();

  // Right column: connected time, right-aligned.
  float rx = p.x + cw - 16;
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
  float bw = ts.x + 22;
  float bx = std::floor(a.x + (cw - bw) * 0.5f);
  float cy = (a.y + b.y) * 0.5f;
  ImVec2 xc(bx + 7, cy);
  dl->AddLine(ImVec2(xc.x - 5, xc.y - 5), ImVec2(xc.x + 5, xc.y + 5), rgb(colour::kAlert), 1.8f);
  dl->AddLine(ImVec2(xc.x - 5, xc.y + 5), ImVec2(xc.x + 5, xc.y - 5), rgb(colour::kAlert), 1.8f);
  draw_text(dl, f15, ImVec2(bx + 22, cy - ts.y * 0.5f), rgb(colour::kAlert), "연결 끊기");
  if (clicked) out.close = true;
}

void show_chat_bubble(ChatLineView line, const FontSource& fonts) {
  gap(5);
  ImFont* f14 = fonts.font(14);
  float aw = ImGui::GetContentRegionAvail().x;
  float max_w = std::max(0.74f * (aw - 28.0f), 40.0f);
  float wrap = std::max(max_w - 28.0f, 12.0f);
  ImVec2 ts = text_size(f14, line.text, wrap);
  float w = std::ceil(ts.x) + 28.0f, h = std::ceil(ts.y) + 20.0f;
  ImVec2 p = ImGui::GetCursorScreenPos();
  float x = line.own ? p.x + aw - 14.0f - w : p.x + 14.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(x, p.y), ImVec2(x + w, p.y + h), rgb(line.own ? colour::kAccent : colour::kAgentBubble),
                    14.0f);
  draw_text(dl, f14, ImVec2(x + 14, p.y + 10), rgb(line.own ? colour::kWhite : colour::kMainText), line.text, wrap);
  ImGui::Dummy(ImVec2(std::max(aw, 40.0f), h));
}

void show_chat_lines(const std::vector<std::string>& history, const FontSource& fonts) {
  gap(4);
  if (history.empty()) {
    gap(20);
    centred_text(fonts.font(13), rgb(colour::kFooterText), "상담원이 메시지를 보내면 여기에 표시됩니다.");
  }
  for (const auto& l : history) show_chat_bubble(classify_chat_line(l), fonts);
  gap(4);
}

void show_chat_input(const FrameInput& in, const FontSource& fonts, FrameOutput& out) {
  float aw = ImGui::GetContentRegionAvail().x;
  float x0 = ImGui::GetCursorPosX();
  uint32_t rows = std::clamp<uint32_t>(in.chat_input_rows, 1, 3);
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
  float field_h = 14.0f * static_cast<float>(rows) + 8.0f;
  ImGui::SetCursorScreenPos(ImVec2(bmin.x + 16, bmin.y + (input_h - field_h) * 0.5f));
  ImGui::PushFont(f14);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  for (ImGuiCol col : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive})
    ImGui::PushStyleColor(col, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(colour::kMainText));
  ImGuiID id = ImGui::GetID("##chat");
  if (in.reset_chat_field && ImGui::GetActiveID() == id) ImGui::ClearActiveID();
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::InputTextMultiline("##chat", in.chat_input, ImVec2(text_w, field_h), ImGuiInputTextFlags_NoHorizontalScroll);
  bool active = ImGui::IsItemActive();
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (active && enter && !ImGui::GetIO().KeyShift) out.send = true;
  out.chat_input_rows = chat_input_row_count(*in.chat_input);

  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
  ImGui::SetCursorPosX(x0);
  ImGui::Dummy(ImVec2(aw, row_h));
}

void show_connected_screen(const FrameInput& in, const FontSource& fonts, FrameOutput& out) {
  gap(14);
  show_connected_card(in, fonts, out);
  if (in.self_remote) return;
  gap(10);
  float aw = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + aw, p.y + 1), rgb(colour::kBorder));
  ImGui::Dummy(ImVec2(aw, 1));
  gap(6);
  float h = chat_area_max_height(ImGui::GetContentRegionAvail().y, in.chat_input_rows);
  ImGui::BeginChild("chat_scroll", ImVec2(aw, h), false, 0);
  bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f;
  show_chat_lines(*in.chat_history, fonts);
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

FrameOutput show_ui(const FrameInput& in, const FontSource& fonts) {
  FrameOutput out;
  ImGuiIO& io = ImGui::GetIO();
  float w = io.DisplaySize.x, h = io.DisplaySize.y;
  ImGui::PushFont(fonts.font(14));
  show_title_bar(w, fonts, out);

  ImGui::SetNextWindowPos(ImVec2(0, kTitleBarHeight));
  ImGui::SetNextWindowSize(ImVec2(w, std::max(h - kTitleBarHeight, 1.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::Begin("##central", nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  show_main_screen(in, fonts, out);
  ImGui::End();
  ImGui::PopStyleVar();

  // The window has no system border: draw one over everything.
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  ImU32 b = rgb(colour::kBorder);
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
  s.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(rgb(colour::kBorder));
  s.Colors[ImGuiCol_Separator] = ImGui::ColorConvertU32ToFloat4(rgb(colour::kBorder));
  s.WindowBorderSize = 0.0f;
  s.ChildBorderSize = 0.0f;
  s.WindowRounding = 0.0f;
  s.ItemSpacing = ImVec2(0, 0);
  s.ScrollbarSize = 8.0f;
  s.AntiAliasedLinesUseTex = false;
}

}  // namespace drovane::target

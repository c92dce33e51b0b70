// The window's frames drawn by the real toolkit and fonts without a GPU: what
// long outside text costs in vertices, which glyphs the atlas takes in, and
// how the chat field wraps. The toolkit here has no renderer that could split
// a mesh, so a draw list past 65,535 vertices would stop the test outright.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "window/fonts.h"
#include "window/screens.h"

namespace drovane::target {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

ImU32 rgb(uint32_t c) { return IM_COL32((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, 255); }

// 60 Hangul syllables and blanks, as a customer would type them.
std::string korean_line(size_t chars) {
  const std::u32string words =
      U"화면이 자꾸 멈춰서 연락드렸습니다 프로그램을 다시 설치해도 같은 문제가 생깁니다 확인 부탁드립니다";
  std::string out;
  char buf[5];
  for (size_t i = 0; i < chars; ++i) out += ImTextCharToUtf8(buf, words[i % words.size()]);
  return out;
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(380, 640);
    io.DeltaTime = 1.0f / 60.0f;
    apply_window_style();
    fonts_.load(korean_font_candidates());
    ASSERT_TRUE(fonts_.has_korean()) << "fonts-nanum is needed";
    in_.screen = &screen_;
    in_.key = &key_;
    in_.chat_history = &history_;
    in_.chat_input = &input_;
    in_.chat_view = &view_;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  FrameOutput frame() {
    want_shown_glyphs(in_, fonts_);
    fonts_.bake();
    ImGui::NewFrame();
    FrameOutput out = show_ui(in_, fonts_);
    ImGui::Render();
    if (out.chat_input_rows) in_.chat_input_rows = *out.chat_input_rows;
    ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; i < dd->CmdListsCount; ++i)
      EXPECT_LT(dd->CmdLists[i]->VtxBuffer.Size, 65536) << dd->CmdLists[i]->_OwnerName;
    return out;
  }

  static ImGuiWindow* window_named(const char* part) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (std::strstr(w->Name, part)) return w;
    return nullptr;
  }

  // Top and bottom of the text of one colour that a window drew.
  static std::pair<float, float> text_span(ImGuiWindow* w, ImU32 col) {
    float top = 1e9f, bottom = -1e9f;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer)
      if (v.col == col) {
        top = std::min(top, v.pos.y);
        bottom = std::max(bottom, v.pos.y);
      }
    return {top, bottom};
  }

  WindowFonts fonts_;
  Screen screen_ = screen::Connected{"local", "127.0.0.1:40000"};
  std::string key_;
  ChatHistory history_;
  std::string input_;
  ChatView view_;
  FrameInput in_;
};

TEST_F(Frames, SeventyThousandCharacterLineDrawsOnlyRowsInViewAtEveryScroll) {
  history_ = {"상담원: " + repeat("0123456789", 7000), "나: 네", "상담원: ♥ ～ ㆍ 漢"};
  for (int i = 0; i < 3; ++i) frame();  // the scroll bar appears, the view sticks to the bottom
  ImGuiWindow* chat = window_named("chat_scroll");
  ASSERT_NE(chat, nullptr);
  EXPECT_GT(chat->ScrollMax.y, 30000.0f);  // about 2,300 rows of 14 px
  EXPECT_NEAR(chat->Scroll.y, chat->ScrollMax.y, 1.0f);

  // Later frames measure nothing again.
  const uint64_t made = view_.layouts_made();
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(view_.layouts_made(), made);

  // At the top, in the middle and near the end of the long line, its rows
  // fill the view and little more is drawn.
  const ImU32 agent_text = rgb(colour::kMainText);
  for (float at : {0.0f, 0.5f, 0.9f}) {
    ImGui::SetScrollY(chat, std::floor(chat->ScrollMax.y * at));
    frame();
    frame();
    EXPECT_NEAR(chat->Scroll.y, std::floor(chat->ScrollMax.y * at), 1.0f) << at;
    auto [top, bottom] = text_span(chat, agent_text);
    EXPECT_LE(top, chat->InnerClipRect.Min.y + 30) << at;
    EXPECT_GE(bottom, chat->InnerClipRect.Max.y - 20) << at;
    EXPECT_LT(chat->DrawList->VtxBuffer.Size, 20000) << at;
  }
  EXPECT_EQ(view_.layouts_made(), made);

  // Another width (a resized window) measures each line once more.
  ImGui::GetIO().DisplaySize = ImVec2(520, 640);
  frame();
  frame();
  EXPECT_EQ(view_.layouts_made(), made + history_.size() + 1);  // and the chat field
}

// Lines that leave the front of a bounded history take their cached rows
// with them: lines of the same byte length that wrap differently are then
// drawn with their own rows, as a fresh view would draw them.
TEST_F(Frames, RowsFollowTheHistoryWhenOldLinesAreDropped) {
  const std::string narrow = "상담원: " + repeat("가", 60);  // 180 bytes of wide glyphs: several rows
  const std::string wide = "상담원: " + repeat("i", 180);    // as many bytes, narrow glyphs: fewer rows
  const size_t budget = 3 * (narrow.size() + ChatHistory::kLineOverhead);
  history_ = ChatHistory(budget);
  for (int i = 0; i < 3; ++i) history_.push_back(narrow);
  for (int i = 0; i < 3; ++i) frame();
  const uint64_t made = view_.layouts_made();
  for (int i = 0; i < 2; ++i) history_.push_back(wide);  // two narrow lines leave the front
  ASSERT_EQ(history_.dropped(), 2u);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(view_.layouts_made(), made + 2);  // only the new lines were measured
  ImGuiWindow* chat = window_named("chat_scroll");
  ASSERT_NE(chat, nullptr);
  const float content = chat->ContentSize.y;

  ChatView fresh;
  in_.chat_view = &fresh;
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(chat->ContentSize.y, content);
}

TEST_F(Frames, AtlasTakesInTheGlyphsOfShownTextOnlyAtTheirSize) {
  ImFont* f14 = fonts_.font(14);
  ImFont* f13 = fonts_.font(13);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const ImWchar shown[] = {0x2665, 0xFF5E, 0x318D, 0x6F22};  // ♥ ～ ㆍ 漢
  for (ImWchar c : shown) EXPECT_EQ(f14->FindGlyphNoFallback(c), nullptr) << c;
  EXPECT_NE(f14->FindGlyphNoFallback(0xC548), nullptr);  // 안, of a fixed text
  EXPECT_LT(fonts_.wanted_count(14), 400u);
  // Every size reads the one copy of the face (4.7 MB), which the atlas never frees.
  for (const ImFontConfig& cfg : atlas->ConfigData) {
    EXPECT_EQ(cfg.FontData, atlas->ConfigData[0].FontData);
    EXPECT_FALSE(cfg.FontDataOwnedByAtlas);
  }
  // Every size with ASCII and the fixed texts: well under a megatexel (the
  // whole Hangul set at three sizes took 2048 x 4096).
  EXPECT_LE(atlas->TexWidth * atlas->TexHeight, 1024 * 1024);

  history_ = {"상담원: ♥ ～ ㆍ 漢"};
  const uint64_t before = fonts_.generation();
  frame();
  EXPECT_NE(fonts_.generation(), before);
  for (ImWchar c : shown) {
    EXPECT_NE(f14->FindGlyphNoFallback(c), nullptr) << c;
    EXPECT_EQ(f13->FindGlyphNoFallback(c), nullptr) << c;  // 13 px never showed it
  }
  // Nothing new: no rebuild.
  const uint64_t settled = fonts_.generation();
  frame();
  EXPECT_EQ(fonts_.generation(), settled);

  // A character the face lacks is asked for once and drawn as the fallback.
  fonts_.want(14, "ก");
  EXPECT_TRUE(fonts_.bake());
  EXPECT_EQ(f14->FindGlyphNoFallback(0x0E01), nullptr);
  fonts_.want(14, "ก");
  EXPECT_FALSE(fonts_.bake());

  // The agent's name in the card and a notice grow their own sizes.
  screen_ = screen::Notice{"연결 실패: ☎"};
  frame();
  EXPECT_NE(f13->FindGlyphNoFallback(0x260E), nullptr);
  EXPECT_EQ(f14->FindGlyphNoFallback(0x260E), nullptr);
  EXPECT_LE(atlas->TexWidth * atlas->TexHeight, 1024 * 1024);
}

TEST_F(Frames, TypedCharactersAreBakedBeforeTheFrameThatShowsThem) {
  for (int i = 0; i < 3; ++i) frame();  // the chat field takes the focus
  ImGui::GetIO().AddInputCharactersUTF8("♣");
  frame();
  EXPECT_EQ(input_, "♣");
  EXPECT_NE(fonts_.font(14)->FindGlyphNoFallback(0x2663), nullptr);
}

TEST_F(Frames, ChatFieldWrapsTypedKoreanAndGrowsToThreeRows) {
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(in_.chat_input_rows, 1u);
  const std::string line = korean_line(60);
  auto type_until = [&](size_t chars) {
    std::string part = korean_line(chars).substr(input_.size());
    ImGui::GetIO().AddInputCharactersUTF8(part.c_str());
    frame();
    frame();
    ASSERT_EQ(input_, korean_line(chars));
  };
  type_until(10);
  EXPECT_EQ(in_.chat_input_rows, 1u);
  type_until(30);  // about 300 px of text in a 248 px field
  EXPECT_EQ(in_.chat_input_rows, 2u);
  type_until(60);
  EXPECT_EQ(in_.chat_input_rows, 3u);
  EXPECT_EQ(view_.field.cursor, line.size());

  // The caret: a one-pixel accent bar inside the field's text area (the box
  // runs from 24 to 304; its text from 40 to 288).
  ImGuiWindow* central = window_named("##central");
  ASSERT_NE(central, nullptr);
  const ImU32 accent = rgb(colour::kAccent);
  bool caret = false;
  const auto& vb = central->DrawList->VtxBuffer;
  for (int i = 0; i + 3 < vb.Size; ++i) {
    const ImDrawVert* q = &vb[i];
    if (q[0].col != accent || q[2].col != accent) continue;
    float w = q[2].pos.x - q[0].pos.x, h = q[2].pos.y - q[0].pos.y;
    if (w == 1.0f && h == 12.0f) {
      caret = true;
      EXPECT_GE(q[0].pos.x, 40.0f);
      EXPECT_LT(q[2].pos.x, 289.0f);
      EXPECT_GT(q[0].pos.y, 500.0f);  // in the input row at the bottom
    }
  }
  EXPECT_TRUE(caret);
}

TEST_F(Frames, FieldTextLongerThanThreeRows) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"five lines (the field's own rows overflow)", "1\n2\n3\n4\n5"},
      {"a pasted 70,000-character line", repeat("가", 70000)},
  };
  for (const auto& c : cases) {
    input_ = c.text;  // as after a send, the field lets go of its old text
    in_.reset_chat_field = true;
    frame();
    in_.reset_chat_field = false;
    for (int i = 0; i < 4; ++i) frame();
    EXPECT_EQ(in_.chat_input_rows, 3u) << c.name;
    EXPECT_TRUE(input_ == c.text) << c.name;
  }
}

}  // namespace
}  // namespace drovane::target

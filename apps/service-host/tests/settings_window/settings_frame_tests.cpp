// Frames of the settings window drawn by the real toolkit and fonts without
// a GPU: keys and typing reach the dialogs as the window's event loop hands
// them over, and what the dialogs do with them.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "settings/settings_ui.h"

using namespace drovane::service;
using M = ActionMsg;

namespace {

// Key indexes the test's platform side uses (the toolkit maps its named keys
// to them).
enum TestKey { kEnter = 1, kEscape = 2, kBackspace = 3 };

class SettingsFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kSettingsWidth, kSettingsHeight);
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    io.KeyMap[ImGuiKey_Backspace] = kBackspace;
    fonts_.load(drovane::window_kit::korean_font_candidates(), settings_font_plan());
    ASSERT_TRUE(fonts_.has_korean()) << "fonts-nanum is needed";
    SettingsServices s;
    s.gates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    s.service_status = [] { return ServiceStatus::NotInstalled; };
    s.run = [this](ActionRequest r, ActionSender tx) {
      started_.push_back(std::move(r));
      senders_.push_back(std::move(tx));
      return true;
    };
    st_ = initial_settings_state(std::nullopt, "dev-1", ServiceStatus::NotInstalled, std::move(s));
    st_.login_id = "user01";
    st_.password = "pw";
  }
  void TearDown() override { ImGui::DestroyContext(); }

  SettingsFrameOutput frame() {
    apply_action_messages(st_);
    want_settings_glyphs(st_, fonts_);
    fonts_.bake();
    apply_settings_style();
    ImGui::NewFrame();
    SettingsFrameOutput out = draw_setup_dialogs(st_, fonts_);
    ImGui::Render();
    return out;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // A key pressed for one frame and released in the next.
  void tap(TestKey k) {
    ImGui::GetIO().KeysDown[k] = true;
    frame();
    ImGui::GetIO().KeysDown[k] = false;
    frame();
  }
  void type(const char* utf8) {
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
    frames(2);
  }
  bool dialog_has_keyboard(const char* title) {
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    return w && ImGui::GetActiveID() != 0 && ImGui::GetCurrentContext()->ActiveIdWindow == w;
  }

  drovane::window_kit::GlyphFonts fonts_;
  SettingsState st_;
  std::vector<ActionRequest> started_;
  std::vector<ActionSender> senders_;
};

TEST_F(SettingsFrames, EscapeClosesEitherDialogWithItsCancelText) {
  const struct {
    const char* title;
    std::optional<std::string> SettingsState::*slot;
    const char* cancelled;
  } cases[] = {{"PC 이름 입력", &SettingsState::pc_name_dialog, "설치를 취소했습니다."},
               {"2차 인증", &SettingsState::code_dialog, "2차 인증을 취소했습니다."}};
  for (const auto& c : cases) {
    st_.*c.slot = "1";
    frames(3);
    ASSERT_TRUE(st_.*c.slot) << c.title;
    EXPECT_TRUE(dialog_has_keyboard(c.title)) << c.title << ": an opened dialog takes the keyboard";
    tap(kEscape);
    EXPECT_FALSE(st_.*c.slot) << c.title;
    EXPECT_EQ(st_.status_text, c.cancelled);
    EXPECT_FALSE(st_.status_is_error);
    EXPECT_TRUE(started_.empty());
  }
  // The fields keep what was typed.
  EXPECT_EQ(st_.login_id, "user01");
  EXPECT_EQ(st_.password, "pw");
}

TEST_F(SettingsFrames, CodeFieldDropsWhatIsNotADigitAndConfirmsOnlySix) {
  // Fewer than six digits: Enter does nothing, the dialog stays.
  st_.code_dialog = std::string();
  frames(3);
  type("12ab 3-4");
  EXPECT_EQ(st_.code_dialog, "1234");
  tap(kEnter);
  frames(2);
  ASSERT_TRUE(st_.code_dialog);
  EXPECT_EQ(st_.code_dialog, "1234");
  EXPECT_TRUE(started_.empty());

  // Opened again: letters, blanks, full-width digits and the digits after
  // the sixth are gone by the next frame; then Enter confirms.
  st_.code_dialog.reset();
  frames(2);
  st_.code_dialog = std::string();
  frames(3);
  type("12 3a");
  type("4５x5678");
  EXPECT_EQ(st_.code_dialog, "123456");
  tap(kEnter);
  EXPECT_FALSE(st_.code_dialog);
  ASSERT_EQ(started_.size(), 1u);
  const auto* in = std::get_if<OtpCheckInputs>(&started_[0]);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->code, "123456");
  EXPECT_EQ(st_.status_text, "2차 인증 확인 중...");
}

TEST_F(SettingsFrames, BlankPcNameCannotBeConfirmed) {
  st_.pc_name_dialog = std::string("   ");
  frames(3);
  tap(kEnter);
  frames(2);
  EXPECT_TRUE(st_.pc_name_dialog) << "the dialog stays open";
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(st_.status_text, "");

  // The name typed into it, with blanks around, is confirmed without them.
  st_.pc_name_dialog.reset();
  frames(2);
  st_.pc_name_dialog = std::string(" ");
  frames(3);
  type("Office PC ");
  tap(kEnter);
  EXPECT_FALSE(st_.pc_name_dialog);
  ASSERT_EQ(started_.size(), 1u);
  const auto* in = std::get_if<RegisterInputs>(&started_[0]);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->alias, "Office PC");
  EXPECT_EQ(st_.pc_name, "Office PC");
  EXPECT_EQ(st_.status_text, "자격 저장 중...");
}

TEST_F(SettingsFrames, TitleBarCloseAndBusySpinnerAnimate) {
  SettingsFrameOutput out = frame();
  EXPECT_FALSE(out.animating);
  delete_service(st_);
  out = frame();
  EXPECT_TRUE(out.animating);
  EXPECT_TRUE(st_.busy);
  senders_.back().send(M::Info{"서비스를 제거하고 저장된 자격을 삭제했습니다."});
  out = frame();
  EXPECT_TRUE(out.animating) << "the row stays disabled until the final message";
  senders_.back().send(M::ServiceStatus{ServiceStatus::NotInstalled});
  frame();
  out = frame();
  EXPECT_FALSE(out.animating);
  EXPECT_FALSE(st_.busy);
}

}  // namespace

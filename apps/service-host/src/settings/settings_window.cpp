// The settings window itself: the native window and its GL device, the
// fonts, the event loop on the main thread and its wake-ups, the frames, and
// the title-bar drag.
#include "settings/settings_window.h"

#define GLFW_INCLUDE_NONE
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/panic.h"
#include "drovane/base/service_log.h"
#include "drovane/window_kit/gl_window.h"
#include "drovane/window_kit/glyph_fonts.h"
#include "drovane/window_kit/window_drag.h"
#include "drovane/window_kit/window_input.h"
#include "settings/settings_ui.h"

namespace drovane::service {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTag = "config_gui";
constexpr const char* kGpuFatal = "그래픽 장치를 초기화할 수 없습니다(GPU 가속/드라이버 필요)";
// While an action runs the window looks at its messages this often.
constexpr auto kActionTick = std::chrono::milliseconds(50);

void log(std::string_view line) { base::log_line(kTag, line); }

// What a frame shows that the toolkit does not know about: when it changes,
// one more frame lets the toolkit settle (a dialog that opens is sized in
// its first frame and drawn in the next).
struct ShownState {
  std::string status_text;
  bool status_is_error = false;
  bool busy = false;
  ServiceStatus service_status{};
  bool pc_name_dialog = false;
  bool code_dialog = false;
  std::string email_hint;

  static ShownState of(const SettingsState& st) {
    return {st.status_text,
            st.status_is_error,
            st.busy,
            st.service_status,
            st.pc_name_dialog.has_value(),
            st.code_dialog.has_value(),
            st.email_hint};
  }
  bool operator==(const ShownState&) const = default;
};

class SettingsApp : public window_kit::WindowInput::Handler {
 public:
  explicit SettingsApp(SettingsState st) : st_(std::move(st)) {}
  ~SettingsApp();
  int run();

 private:
  bool resumed();
  void frame();
  void idle_pass();
  void request_redraw() { redraw_ = true; }

  // What the window does with its events (window_kit::WindowInput).
  void input() override {
    input_since_frame_ = true;
    request_redraw();
  }
  void surface_resized() override { request_redraw(); }
  void close_requested() override {
    log("닫기 → 종료");
    leave_ = true;
  }
  bool take_mouse_button(int /*button*/, int action) override {
    if (action == GLFW_PRESS) {
      pinned_ = ImVec2(static_cast<float>(input_->pointer_x()), static_cast<float>(input_->pointer_y()));
      pinned_frames_ = 2;
    }
    return false;
  }

  SettingsState st_;
  GLFWwindow* window_ = nullptr;
  window_kit::GlCalls gl_;
  int max_texture_ = 16384;
  std::optional<window_kit::WindowInput> input_;
  bool toolkit_ = false;
  window_kit::GlyphFonts fonts_;
  unsigned font_texture_ = 0;
  bool close_requested_ = false;
  bool shown_ = false;
  bool leave_ = false;
  bool redraw_ = false;
  bool input_since_frame_ = false;
  int settle_frames_ = 0;
  std::optional<ShownState> last_shown_;
  std::optional<Clock::time_point> tick_at_;
  // The toolkit reads the pointer once per frame, where it is by then; a
  // click seen late (a slow frame) would land wherever the pointer went
  // after it. So the frame that sees a press, and the one after (which sees
  // a quick release), put the pointer where the press happened.
  std::optional<ImVec2> pinned_;
  int pinned_frames_ = 0;
};

SettingsApp::~SettingsApp() {
  if (toolkit_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  if (window_) glfwDestroyWindow(window_);
  glfwTerminate();
}

bool SettingsApp::resumed() {
  window_kit::GlWindowSpec spec;
  spec.title = kSettingsTitle;
  spec.width = kSettingsWidth;
  spec.height = kSettingsHeight;
  spec.resizable = false;
  spec.log_prefix = "OpenGL ";
  spec.log = log;
  // No thread of this process is running yet that could read the
  // environment while the software switch changes it.
  auto made = window_kit::create_gl_window(spec);
  if (!made) {
    log("모든 백엔드 device 생성 실패 — 종료");
    base::fatal_stop(kGpuFatal);
  }
  window_ = made->window;
  gl_ = made->gl;
  max_texture_ = made->max_texture;
  glfwSwapInterval(1);  // synchronised with the display

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // no frames just to blink a caret
  // Without a Korean face the toolkit's own font stays, without a message.
  fonts_.load(window_kit::korean_font_candidates(), settings_font_plan());
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  window_kit::upload_font_texture(gl_, font_texture_);
  toolkit_ = true;
  input_.emplace(window_, *this, max_texture_);

  request_redraw();
  log("창·GPU·Dear ImGui 초기화 완료");
  return true;
}

void SettingsApp::frame() {
  if (apply_action_messages(st_)) input_since_frame_ = true;

  want_settings_glyphs(st_, fonts_);
  if (fonts_.bake()) window_kit::upload_font_texture(gl_, font_texture_);

  const bool had_input = std::exchange(input_since_frame_, false);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  if (pinned_) {
    ImGui::GetIO().MousePos = *pinned_;
    if (--pinned_frames_ == 0) pinned_.reset();
  }
  apply_settings_style();
  ImGui::NewFrame();
  const SettingsFrameOutput out = draw_setup_dialogs(st_, fonts_);
  ImGui::Render();
  gl_.clear(input_->surface_width(), input_->surface_height(), 0.1f, 0.1f, 0.11f);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);

  if (out.close_requested) close_requested_ = true;
  // The toolkit settles a frame after input or a change (hover, focus, a
  // dialog's size); then the window sleeps.
  ShownState shown = ShownState::of(st_);
  const bool changed = shown != last_shown_;
  last_shown_ = std::move(shown);
  if (had_input || changed) settle_frames_ = 2;
  if (settle_frames_ > 0) {
    --settle_frames_;
    request_redraw();
  }
  input_->frame_done();
}

void SettingsApp::idle_pass() {
  if (close_requested_) {
    log("닫기 버튼 → 종료");
    leave_ = true;
    return;
  }
  if (!shown_ && window_) {
    glfwSetWindowSize(window_, kSettingsWidth, kSettingsHeight);
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
    request_redraw();
    shown_ = true;
  }
  if (st_.drag_requested) {
    st_.drag_requested = false;
    if (window_) {
      const ImVec2 grab = ImGui::GetIO().MouseClickedPos[0];
      window_kit::drag_window_with_pointer(window_, grab.x, grab.y);
    }
    if (toolkit_) {
      // The drag took the button's release for itself.
      ImGuiIO& io = ImGui::GetIO();
      for (bool& b : io.MouseDown) b = false;
      ImGui::ClearActiveID();
    }
    request_redraw();
  }
  if (st_.receiver) {
    const auto now = Clock::now();
    if (!tick_at_) tick_at_ = now + kActionTick;
    if (now >= *tick_at_) {
      request_redraw();
      tick_at_ = now + kActionTick;
    }
  } else {
    tick_at_.reset();
  }
}

int SettingsApp::run() {
  if (!resumed()) return 0;
  for (;;) {
    idle_pass();
    if (leave_) return 0;
    if (redraw_) {
      glfwPollEvents();
    } else if (tick_at_) {
      const double secs = std::chrono::duration<double>(*tick_at_ - Clock::now()).count();
      if (secs > 0)
        glfwWaitEventsTimeout(secs);
      else
        glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (leave_) return 0;
    if (redraw_) {
      redraw_ = false;
      frame();
    }
  }
}

}  // namespace

int run_settings_app(SettingsState initial) {
  window_kit::remember_glfw_errors();
  if (!glfwInit()) {
    const std::string why = window_kit::last_glfw_error();
    log(fmt::format("EventLoop 생성 실패: {}", why));
    (void)base::write_all(2, fmt::format("Drovane 설정 — 오류: {}\n", fmt::format("창 시스템 초기화 실패: {}", why)));
    return 1;
  }
  SettingsApp app(std::move(initial));
  return app.run();
}

}  // namespace drovane::service

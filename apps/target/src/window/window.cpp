// The app's main window: native window and GL device, fonts, the event loop
// and the hand-over between the window and the session worker.
#include "window/window.h"

#define GLFW_INCLUDE_NONE
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <thread>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/panic.h"
#include "drovane/base/thread.h"
#include "drovane/window_kit/gl_window.h"
#include "drovane/window_kit/window_drag.h"
#include "drovane/window_kit/window_input.h"
#include "lifecycle/exit_routines.h"
#include "log/app_log.h"
#include "session_parts/gui_event.h"
#include "window/fonts.h"
#include "window/screens.h"

namespace drovane::target {
namespace {

constexpr const char* kWindowTitle = "Drovane 원격제어";
constexpr const char* kGpuFatal = "그래픽 장치를 초기화할 수 없습니다(GPU 가속/드라이버 필요)";
constexpr const char* kNoDisplay = "Drovane — 오류: 디스플레이에 연결할 수 없습니다(DISPLAY 확인)";
constexpr double kResizeBorder = 8.0;
// How often a move or resize by the app itself looks at the pointer.
constexpr double kGrabPollSeconds = 0.008;

const char* cursor_name(ImGuiMouseCursor c) {
  switch (c) {
    case ImGuiMouseCursor_None:
      return "NoCursor";
    case ImGuiMouseCursor_Arrow:
      return "Default";
    case ImGuiMouseCursor_TextInput:
      return "Text";
    case ImGuiMouseCursor_ResizeAll:
      return "AllScroll";
    case ImGuiMouseCursor_ResizeNS:
      return "ResizeVertical";
    case ImGuiMouseCursor_ResizeEW:
      return "ResizeHorizontal";
    case ImGuiMouseCursor_ResizeNESW:
      return "ResizeNeSw";
    case ImGuiMouseCursor_ResizeNWSE:
      return "ResizeNwSe";
    case ImGuiMouseCursor_Hand:
      return "PointingHand";
    case ImGuiMouseCursor_NotAllowed:
      return "NotAllowed";
    default:
      return "Default";
  }
}

class MainWindow : public window_kit::WindowInput::Handler {
 public:
  explicit MainWindow(WindowState st) : st_(std::move(st)) {}

  // Reads and bakes the fonts on a thread of their own: they need no GPU, so
  // they are ready by the time the driver has loaded.
  void start_fonts();
  void create_window();
  [[noreturn]] void run();

 private:
  void about_to_wait();
  void render_frame();
  void update_font_atlas(const FrameInput& in);
  void upload_font_texture() { window_kit::upload_font_texture(gl_, font_texture_); }
  void request_redraw() { redraw_requested_ = true; }
  void set_window_height(float h);
  void set_min_size(float w, float h);

  // What the window does with its events (window_kit::WindowInput).
  void input() override {
    input_since_frame_ = true;
    request_redraw();
    st_.repaint = true;
  }
  void surface_resized() override {
    st_.repaint = true;
    request_redraw();
  }
  void close_requested() override;
  void focus_changed(bool focused) override;
  bool take_pointer_motion() override;
  bool take_mouse_button(int button, int action) override;

  // The borderless window is moved and resized by the app itself.
  void follow_grab();
  void end_grab();

  WindowState st_;
  GLFWwindow* window_ = nullptr;
  window_kit::GlCalls gl_;
  WindowFonts fonts_;
  std::thread font_thread_;
  bool fonts_failed_ = false;
  unsigned font_texture_ = 0;
  bool renderer_ready_ = false;  // shaders and font texture made
  ChatView chat_view_;
  int max_texture_ = 16384;
  std::optional<window_kit::WindowInput> input_;
  bool redraw_requested_ = false;
  std::optional<Clock::time_point> wake_at_;
  bool input_since_frame_ = false;
  bool reset_chat_field_ = false;
  uint64_t frames_drawn_ = 0;
  std::string last_signature_;

  window_kit::WindowGrab grab_;
};

void MainWindow::create_window() {
  window_kit::GlWindowSpec spec;
  spec.title = kWindowTitle;
  spec.width = static_cast<int>(kWindowWidth);
  spec.height = static_cast<int>(st_.height);
  spec.resizable = true;
  spec.log = [](std::string_view line) { app_debug_log("gpu", std::string(line)); };
  // Other threads read the environment (the debug log's temporary folder,
  // the permission probe, fontconfig on the font thread), so none may run
  // when the software switch changes it: the window is made before the probe
  // starts, and the font thread is waited for first.
  spec.before_software_fallback = [this] {
    if (font_thread_.joinable()) font_thread_.join();
  };
  auto made = window_kit::create_gl_window(spec);
  if (!made) {
    app_debug_log("gpu", "모든 백엔드 device 생성 실패 — 종료");
    base::fatal_stop(kGpuFatal);
  }
  window_ = made->window;
  gl_ = made->gl;
  max_texture_ = made->max_texture;
  glfwSwapInterval(1);

  set_min_size(kMinWidth, st_.options.self_remote ? st_.height : kMinHeightNormal);
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(m)) {
      int mx = 0, my = 0;
      glfwGetMonitorPos(m, &mx, &my);
      glfwSetWindowPos(window_, mx + (mode->width - static_cast<int>(kWindowWidth)) / 2,
                       my + (mode->height - static_cast<int>(st_.height)) / 2);
    }
  }
  if (font_thread_.joinable()) font_thread_.join();
  if (fonts_failed_) fonts_.load(korean_font_candidates(), true);
  fonts_.log_missing_face();
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  // The renderer's shaders and font texture are made with the first frame:
  // compiling shaders on the software rasteriser takes a while, and the
  // session worker need not wait for it.
  ImGui_ImplOpenGL3_Init("#version 330 core");
  input_.emplace(window_, *this, max_texture_);
}

void MainWindow::start_fonts() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // no frames just to blink a caret
  apply_window_style();
  // Only this thread touches the toolkit until create_window joins it.
  font_thread_ = std::thread([this] {
    base::set_current_thread_name("drovane-fonts");
    try {
      fonts_.load(korean_font_candidates(), true);
    } catch (...) {
      fonts_failed_ = true;  // loaded again on the main thread
    }
  });
}

bool MainWindow::take_pointer_motion() {
  if (!grab_.active()) return false;
  follow_grab();
  return true;
}

bool MainWindow::take_mouse_button(int button, int action) {
  if (grab_.active()) {
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE) end_grab();
    return true;
  }
  if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS && window_) {
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    const double x = input_->pointer_x(), y = input_->pointer_y();
    if (const int edges = window_kit::WindowGrab::edges_at(x, y, w, h, kResizeBorder)) {
      grab_.begin_resize(window_, edges, x, y);
      return true;
    }
  }
  // The toolkit takes it; a title-bar drag keeps the press point (which the
  // input keeps as its event said) under the pointer.
  return false;
}

void MainWindow::close_requested() {
  app_debug_log("main", "GUI 창 닫힘 → 종료");
  exit_after_session_end_notice();
}

void MainWindow::focus_changed(bool focused) {
  input_since_frame_ = true;
  if (focused) {
    st_.repaint = true;
    request_redraw();
  }
}

// While the window follows the pointer, motion callbacks cannot be relied on:
// the toolkit drops a motion whose window-relative position equals the
// previous one, which is just what a window that keeps up with the pointer
// produces. So while the button is held the grab also follows the server's
// pointer, looked at every few milliseconds.
void MainWindow::follow_grab() {
  if (!grab_.follow()) end_grab();
}

void MainWindow::end_grab() {
  grab_.end();
  st_.repaint = true;
  request_redraw();
}

void MainWindow::set_window_height(float h) {
  if (window_) glfwSetWindowSize(window_, static_cast<int>(kWindowWidth), static_cast<int>(h));
}

void MainWindow::set_min_size(float w, float h) {
  grab_.set_min_size(static_cast<int>(w), static_cast<int>(h));
  if (window_)
    glfwSetWindowSizeLimits(window_, static_cast<int>(w), static_cast<int>(h), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

std::string frame_signature(const WindowState& st) {
  std::string sig = std::to_string(st.screen.index());
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, screen::Connecting>) sig += s.text;
        if constexpr (std::is_same_v<S, screen::Notice>) sig += s.message;
        if constexpr (std::is_same_v<S, screen::Connected>) sig += s.path + s.peer;
      },
      st.screen);
  sig += fmt::format("|{}|{}|{}|{}", st.chat_history.size(), st.options.key, st.chat_input, st.chat_input_rows);
  return sig;
}

void MainWindow::render_frame() {
  if (!st_.repaint) return;
  st_.repaint = false;
  if (!window_) return;

  for (auto& line : st_.chat_inbox->drain()) st_.chat_history.push_back("상담원: " + line);

  auto now = Clock::now();
  FrameInput in;
  in.screen = &st_.screen;
  in.key = &st_.options.key;
  in.agent = st_.agent_info->snapshot();
  in.elapsed_s = elapsed_seconds(st_, now);
  in.chat_history = &st_.chat_history;
  in.chat_input = &st_.chat_input;
  in.chat_input_rows = st_.chat_input_rows;
  in.self_remote = st_.options.self_remote;
  in.reset_chat_field = reset_chat_field_;
  in.chat_view = &chat_view_;
  reset_chat_field_ = false;
  if (!renderer_ready_) {
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    upload_font_texture();
    renderer_ready_ = true;
  }
  update_font_atlas(in);

  bool had_input = input_since_frame_;
  input_since_frame_ = false;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  if (grab_.active()) {
    // The window follows the pointer; the widgets must not see a press.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (bool& b : io.MouseDown) b = false;
  }
  ImGui::NewFrame();

  FrameOutput out = show_ui(in, fonts_);
  ImGui::Render();

  gl_.clear(input_->surface_width(), input_->surface_height(), 0.12f, 0.12f, 0.14f);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  ++frames_drawn_;

  // Actions of the frame.
  if (out.drag) st_.drag_requested = true;
  if (out.minimise) glfwIconifyWindow(window_);
  if (out.close) {
    app_debug_log("main", "GUI 닫기/종료 → 종료");
    exit_after_session_end_notice();
  }
  if (out.connect) st_.connect_requested = true;
  if (out.send) {
    std::string text = std::exchange(st_.chat_input, {});
    if (auto line = prepare_chat_line(std::move(text))) {
      if (st_.chat_sender) st_.chat_sender.send(*line);
      st_.chat_history.push_back("나: " + *line);
    }
    st_.chat_input_rows = 1;
    reset_chat_field_ = true;
    st_.repaint = true;
    request_redraw();
  } else if (out.chat_input_rows && *out.chat_input_rows != st_.chat_input_rows) {
    st_.chat_input_rows = *out.chat_input_rows;
    st_.repaint = true;
    request_redraw();
  }

  // ImGui needs a following frame to settle after input or a change (hover,
  // focus moves, scrolling to a new chat line); the spinner animates.
  std::string sig = frame_signature(st_);
  bool changed = sig != last_signature_;
  last_signature_ = std::move(sig);
  if (out.animating)
    st_.repaint_delay = std::chrono::milliseconds(33);
  else if (had_input || changed || frames_drawn_ < 3)
    st_.repaint_delay = Clock::duration::zero();
  else
    st_.repaint_delay.reset();

  input_->frame_done();

  const char* cursor = cursor_name(ImGui::GetMouseCursor());
  if (!st_.last_cursor || *st_.last_cursor != cursor) {
    app_debug_log("cursor", fmt::format("cursor_icon={}", cursor));
    st_.last_cursor = cursor;
  }
}

// Between frames the atlas may take in the glyphs of new outside text; the
// GPU then gets the new texture and the atlas drops its own copy of it.
void MainWindow::update_font_atlas(const FrameInput& in) {
  want_shown_glyphs(in, fonts_);
  if (!fonts_.bake()) return;
  upload_font_texture();
}

void MainWindow::about_to_wait() {
  auto now = Clock::now();
  if (!st_.shown && window_) {
    set_window_height(st_.height);
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
    request_redraw();
    st_.repaint = true;
    st_.shown = true;
  }

  std::vector<GuiEvent> events = take_gui_events(st_);
  bool took = !events.empty();

  handle_connect_request(st_, [](std::function<void()> body) {
    try {
      std::thread([body = std::move(body)] { base::run_catching_panics(body); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  });

  if (st_.drag_requested) {
    st_.drag_requested = false;
    if (!grab_.active() && window_ && glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS) {
      // Keep the pointer where it grabbed the bar.
      grab_.begin_move(window_, input_->press_x(), input_->press_y());
      follow_grab();
    }
    st_.repaint = true;
    request_redraw();
  }

  if (auto h = apply_gui_events(st_, std::move(events), now)) {
    set_window_height(*h);
    set_min_size(kMinWidth, *h);
  }
  if (st_.self_remote_exit_deadline && now >= *st_.self_remote_exit_deadline) {
    st_.self_remote_exit_deadline.reset();  // once: a lost race leaves the end to the winner
    exit_after_self_remote_failure();
  }

  bool inbox_waiting = st_.chat_inbox->has_lines();
  if (redraw_due(st_, took, inbox_waiting, now)) {
    st_.repaint = true;
    request_redraw();
  }
  WakePlan plan = plan_next_wake(st_, now);
  if (plan.redraw_now) {
    st_.repaint = true;
    request_redraw();
  }
  wake_at_ = plan.wake_at;
}

void MainWindow::run() {
  about_to_wait();
  for (;;) {
    if (grab_.active()) {
      glfwWaitEventsTimeout(kGrabPollSeconds);
      if (grab_.active()) follow_grab();
    } else if (redraw_requested_) {
      glfwPollEvents();
    } else if (wake_at_) {
      double secs = std::chrono::duration<double>(*wake_at_ - Clock::now()).count();
      if (secs > 0)
        glfwWaitEventsTimeout(secs);
      else
        glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (redraw_requested_) {
      redraw_requested_ = false;
      render_frame();
    }
    about_to_wait();
  }
}

}  // namespace

void run_window(StartupPlan plan, WindowGateWork work) {
  static std::atomic<bool> created{false};
  if (!base::on_main_thread()) base::fatal_stop("event loop must be created on the main thread");
  if (created.exchange(true)) base::fatal_stop("event loop");

  const auto started_at = plan.started_at;
  MainWindow window(build_window_state(plan, std::move(work.worker), Clock::now()));
  window.start_fonts();
  window_kit::remember_glfw_errors();
  if (!glfwInit()) {
    // Without a window system the app has nothing to show: one plain line
    // first, for whoever started it, then the fatal stop with its report.
    (void)base::write_all(2, fmt::format("{}: {}\n", kNoDisplay, window_kit::last_glfw_error()));
    base::fatal_stop(fmt::format("event loop: {}", window_kit::last_glfw_error()));
  }
  window.create_window();
  // From here on nothing changes the environment (the software GL switch is
  // behind us), so threads that read it may start.
  if (work.prepare_tls) work.prepare_tls();
  start_permission_probe(started_at, plan.desktop);
  window.run();
}

}  // namespace drovane::target

// The window shell: native window and GL device, fonts, the event loop and the
// hand-over between the window and the session worker.
#include "window/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "drovane/base/panic.h"
#include "drovane/base/thread.h"
#include "drovane/window_shell/gl_window.h"
#include "drovane/window_shell/key_hold.h"
#include "shell/app_log.h"
#include "session/exit.h"
#include "window/fonts.h"
#include "window/screens.h"
#include "worker/session_worker.h"

namespace drovane::target {
namespace {

constexpr const char* kWindowTitle = "Drovane 원격제어";
constexpr const char* kGpuFatal = "그래픽 장치를 초기화할 수 없습니다(GPU 가속/드라이버 필요)";
constexpr double kResizeBorder = 8.0;
// How often a move or resize by the app itself looks at the pointer.
constexpr double kGrabPollSeconds = 0.008;

const char* cursor_name(ImGuiMouseCursor c) {
  switch (c) {
    case ImGuiMouseCursor_None: return "NoCursor";
    case ImGuiMouseCursor_Arrow: return "Default";
    case ImGuiMouseCursor_TextInput: return "Text";
    case ImGuiMouseCursor_ResizeAll: return "AllScroll";
    case ImGuiMouseCursor_ResizeNS: return "ResizeVertical";
    case ImGuiMouseCursor_ResizeEW: return "ResizeHorizontal";
    case ImGuiMouseCursor_ResizeNESW: return "ResizeNeSw";
    case ImGuiMouseCursor_ResizeNWSE: return "ResizeNwSe";
    case ImGuiMouseCursor_Hand: return "PointingHand";
    case ImGuiMouseCursor_NotAllowed: return "NotAllowed";
    default: return "Default";
  }
}

enum Edge : int { kWest = 1, kEast = 2, kNorth = 4, kSouth = 8 };

class Shell {
 public:
  explicit Shell(WindowState st) : st_(std::move(st)) {}

  // Reads and bakes the fonts on a thread of their own: they need no GPU, so
  // they are ready by the time the driver has loaded.
  void start_fonts();
  void create_window();
  [[noreturn]] void run();

 private:
  void about_to_wait();
  void render_frame();
  void update_font_atlas(const FrameInput& in);
  void upload_font_texture() { window_shell::upload_font_texture(gl_, font_texture_); }
  void request_redraw() { redraw_requested_ = true; }
  void integration_input() {
    input_since_frame_ = true;
    request_redraw();
    st_.repaint = true;
  }
  void set_window_height(float h);
  void set_min_size(float w, float h);
  std::pair<int, int> root_pointer() const;

  // Event handlers.
  void on_pointer_moved(double x, double y);
  void on_mouse_button(int button, int action, int mods);
  void on_key(int key, int scancode, int action, int mods);
  void on_close_requested();
  void on_resized(int w, int h);
  void on_focus(bool focused);
  static Shell* of(GLFWwindow* w) { return static_cast<Shell*>(glfwGetWindowUserPointer(w)); }
  void install_callbacks();

  // The borderless window is moved and resized by the app itself.
  enum class Grab { Off, Drag, Resize };
  void begin_grab(Grab kind, int edges);
  void update_grab();
  void end_grab();
  void poll_grab();

  WindowState st_;
  GLFWwindow* window_ = nullptr;
  window_shell::GlCalls gl_;
  WindowFonts fonts_;
  std::thread font_thread_;
  bool fonts_failed_ = false;
  unsigned font_texture_ = 0;
  bool renderer_ready_ = false;  // shaders and font texture made
  ChatView chat_view_;
  int max_texture_ = 16384;
  int surface_w_ = 0, surface_h_ = 0;
  float min_w_ = kMinWidth, min_h_ = kMinHeightNormal;
  bool redraw_requested_ = false;
  std::optional<Clock::time_point> wake_at_;
  bool input_since_frame_ = false;
  bool reset_chat_field_ = false;
  uint64_t frames_drawn_ = 0;
  std::string last_signature_;

  // Releases of keys no frame has seen pressed wait for the next frame.
  window_shell::KeyReleaseHold key_hold_;

  Grab grab_ = Grab::Off;
  int grab_edges_ = 0;
  int grab_root_x_ = 0, grab_root_y_ = 0;
  int grab_win_x_ = 0, grab_win_y_ = 0, grab_win_w_ = 0, grab_win_h_ = 0;
  double grab_offset_x_ = 0, grab_offset_y_ = 0;
  double press_x_ = 0, press_y_ = 0;  // window coordinates of the last left press
};

void Shell::create_window() {
  window_shell::GlWindowSpec spec;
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
  auto made = window_shell::create_gl_window(spec);
  if (!made) {
    app_debug_log("gpu", "모든 백엔드 device 생성 실패 — 종료");
    base::fatal_stop(kGpuFatal);
  }
  window_ = made->window;
  gl_ = made->gl;
  max_texture_ = made->max_texture;
  glfwSetWindowUserPointer(window_, this);
  glfwSwapInterval(1);

  min_h_ = st_.options.self_remote ? st_.height : kMinHeightNormal;
  set_min_size(kMinWidth, min_h_);
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(m)) {
      int mx = 0, my = 0;
      glfwGetMonitorPos(m, &mx, &my);
      glfwSetWindowPos(window_, mx + (mode->width - static_cast<int>(kWindowWidth)) / 2,
                       my + (mode->height - static_cast<int>(st_.height)) / 2);
    }
  }
  glfwGetFramebufferSize(window_, &surface_w_, &surface_h_);

  if (font_thread_.joinable()) font_thread_.join();
  if (fonts_failed_) fonts_.load(korean_font_candidates(), true);
  fonts_.log_missing_face();
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  // The renderer's shaders and font texture are made with the first frame:
  // compiling shaders on the software rasteriser takes a while, and the
  // session worker need not wait for it.
  ImGui_ImplOpenGL3_Init("#version 330 core");
  install_callbacks();
}

void Shell::start_fonts() {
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

void Shell::install_callbacks() {
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) { of(w)->on_pointer_moved(x, y); });
  glfwSetMouseButtonCallback(window_,
                             [](GLFWwindow* w, int b, int a, int m) { of(w)->on_mouse_button(b, a, m); });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int k, int s, int a, int m) { of(w)->on_key(k, s, a, m); });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    ImGui_ImplGlfw_CharCallback(w, c);
    of(w)->integration_input();
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
    ImGui_ImplGlfw_ScrollCallback(w, x, y);
    of(w)->integration_input();
  });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    of(w)->integration_input();
  });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    of(w)->on_focus(focused != 0);
  });
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { of(w)->on_close_requested(); });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int x, int y) { of(w)->on_resized(x, y); });
}

std::pair<int, int> Shell::root_pointer() const {
  Display* dpy = glfwGetX11Display();
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (dpy) XQueryPointer(dpy, glfwGetX11Window(window_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

void Shell::on_pointer_moved(double x, double y) {
  st_.pointer_x = x;
  st_.pointer_y = y;
  if (grab_ != Grab::Off) {
    poll_grab();
    return;
  }
  integration_input();
}

void Shell::on_mouse_button(int button, int action, int mods) {
  if (grab_ != Grab::Off) {
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE) {
      end_grab();
    }
    return;
  }
  if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS && window_) {
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    double x = st_.pointer_x, y = st_.pointer_y;
    int edges = 0;
    if (x < kResizeBorder) edges |= kWest;
    if (x > w - kResizeBorder) edges |= kEast;
    if (y < kResizeBorder) edges |= kNorth;
    if (y > h - kResizeBorder) edges |= kSouth;
    if (edges) {
      begin_grab(Grab::Resize, edges);
      return;
    }
    // Where the press happened, as the event says: a title-bar drag keeps
    // this point under the pointer. (ImGui samples the pointer once per
    // frame, so under load its press position can already be part of the
    // drag.)
    press_x_ = x;
    press_y_ = y;
  }
  ImGui_ImplGlfw_MouseButtonCallback(window_, button, action, mods);
  integration_input();
}

void Shell::on_key(int key, int scancode, int action, int mods) {
  if (!key_hold_.admit({key, scancode, action, mods})) return;
  ImGui_ImplGlfw_KeyCallback(window_, key, scancode, action, mods);
  integration_input();
}

void Shell::on_close_requested() {
  app_debug_log("main", "GUI 창 닫힘 → 종료");
  exit_after_session_end_notice();
}

void Shell::on_resized(int w, int h) {
  if (w > 0 && h > 0) {
    surface_w_ = std::min(w, max_texture_);
    surface_h_ = std::min(h, max_texture_);
  }
  st_.repaint = true;
  request_redraw();
}

void Shell::on_focus(bool focused) {
  input_since_frame_ = true;
  if (focused) {
    st_.repaint = true;
    request_redraw();
  }
}

void Shell::begin_grab(Grab kind, int edges) {
  grab_ = kind;
  grab_edges_ = edges;
  glfwGetWindowPos(window_, &grab_win_x_, &grab_win_y_);
  // Where the press was, from the event stream: by the time a busy app gets
  // here the pointer may have moved on.
  grab_root_x_ = grab_win_x_ + static_cast<int>(st_.pointer_x);
  grab_root_y_ = grab_win_y_ + static_cast<int>(st_.pointer_y);
  glfwGetWindowSize(window_, &grab_win_w_, &grab_win_h_);
}

void Shell::update_grab() {
  auto [rx, ry] = root_pointer();
  if (grab_ == Grab::Drag) {
    glfwSetWindowPos(window_, static_cast<int>(rx - grab_offset_x_), static_cast<int>(ry - grab_offset_y_));
    return;
  }
  int dx = rx - grab_root_x_, dy = ry - grab_root_y_;
  int x = grab_win_x_, y = grab_win_y_, w = grab_win_w_, h = grab_win_h_;
  int mw = static_cast<int>(min_w_), mh = static_cast<int>(min_h_);
  if (grab_edges_ & kEast) w = std::max(mw, grab_win_w_ + dx);
  if (grab_edges_ & kSouth) h = std::max(mh, grab_win_h_ + dy);
  if (grab_edges_ & kWest) {
    w = std::max(mw, grab_win_w_ - dx);
    x = grab_win_x_ + grab_win_w_ - w;
  }
  if (grab_edges_ & kNorth) {
    h = std::max(mh, grab_win_h_ - dy);
    y = grab_win_y_ + grab_win_h_ - h;
  }
  glfwSetWindowPos(window_, x, y);
  glfwSetWindowSize(window_, w, h);
}

// Ends where the grab last saw the button held: the pointer may have moved
// on since the release.
void Shell::end_grab() {
  grab_ = Grab::Off;
  st_.repaint = true;
  request_redraw();
}

// While the window follows the pointer, motion callbacks cannot be relied on:
// the toolkit drops a motion whose window-relative position equals the
// previous one, which is just what a window that keeps up with the pointer
// produces. So while the button is held the grab also follows the server's
// pointer, looked at every few milliseconds.
void Shell::poll_grab() {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !window_) return;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, glfwGetX11Window(window_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
  if (mask & Button1Mask) update_grab();
  else end_grab();
}

void Shell::set_window_height(float h) {
  if (window_) glfwSetWindowSize(window_, static_cast<int>(kWindowWidth), static_cast<int>(h));
}

void Shell::set_min_size(float w, float h) {
  min_w_ = w;
  min_h_ = h;
  if (window_) glfwSetWindowSizeLimits(window_, static_cast<int>(w), static_cast<int>(h), GLFW_DONT_CARE, GLFW_DONT_CARE);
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

void Shell::render_frame() {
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
  if (grab_ != Grab::Off) {
    // The window follows the pointer; the widgets must not see a press.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (bool& b : io.MouseDown) b = false;
  }
  ImGui::NewFrame();

  FrameOutput out = show_ui(in, fonts_);
  ImGui::Render();

  gl_.clear(surface_w_, surface_h_, 0.12f, 0.12f, 0.14f);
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

  if (auto held = key_hold_.frame_done(); !held.empty()) {
    for (const auto& r : held) ImGui_ImplGlfw_KeyCallback(window_, r.key, r.scancode, r.action, r.mods);
    integration_input();
  }

  const char* cursor = cursor_name(ImGui::GetMouseCursor());
  if (!st_.last_cursor || *st_.last_cursor != cursor) {
    app_debug_log("cursor", fmt::format("cursor_icon={}", cursor));
    st_.last_cursor = cursor;
  }
}

// Between frames the atlas may take in the glyphs of new outside text; the
// GPU then gets the new texture and the atlas drops its own copy of it.
void Shell::update_font_atlas(const FrameInput& in) {
  want_shown_glyphs(in, fonts_);
  if (!fonts_.bake()) return;
  upload_font_texture();
}

void Shell::about_to_wait() {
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
    if (grab_ == Grab::Off && window_ && glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS) {
      begin_grab(Grab::Drag, 0);
      // Keep the pointer where it grabbed the bar.
      grab_offset_x_ = press_x_;
      grab_offset_y_ = press_y_;
      poll_grab();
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

void Shell::run() {
  about_to_wait();
  for (;;) {
    if (grab_ != Grab::Off) {
      glfwWaitEventsTimeout(kGrabPollSeconds);
      if (grab_ != Grab::Off) poll_grab();
    } else if (redraw_requested_) {
      glfwPollEvents();
    } else if (wake_at_) {
      double secs = std::chrono::duration<double>(*wake_at_ - Clock::now()).count();
      if (secs > 0) glfwWaitEventsTimeout(secs);
      else glfwPollEvents();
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

void run_window(StartupPlan plan, WorkerEntry worker) {
  static std::atomic<bool> created{false};
  if (syscall(SYS_gettid) != getpid()) base::fatal_stop("event loop must be created on the main thread");
  if (created.exchange(true)) base::fatal_stop("event loop");
  if (!worker) worker = session_worker_thread_entry;

  const auto started_at = plan.started_at;
  Shell shell(build_window_state(plan, std::move(worker), Clock::now()));
  shell.start_fonts();
  window_shell::remember_glfw_errors();
  if (!glfwInit()) base::fatal_stop(fmt::format("event loop: {}", window_shell::last_glfw_error()));
  shell.create_window();
  // From here on nothing changes the environment (the software GL switch is
  // behind us), so threads that read it may start.
  start_tls_preparation();
  start_permission_probe(started_at, plan.desktop);
  shell.run();
}

}  // namespace drovane::target

// The input callbacks both windows share: a press reaches the toolkit with
// where it happened, a press the window takes for itself does not, a quick
// key tap is seen pressed by one frame and released after it, the surface
// keeps within the texture limit, and the close button reaches the window.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <imgui.h>
#include <unistd.h>

#include <optional>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>

#include "drovane/testing/wait.h"
#include "drovane/testing/x_probe.h"
#include "drovane/window_kit/window_input.h"

using namespace drovane::window_kit;
using drovane::testing::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr int kX = 220, kY = 160, kW = 300, kH = 200;
constexpr int kMaxTexture = 250;  // below the window's width: the cap shows
constexpr const char* kTitle = "window-input";

struct Recorder : WindowInput::Handler {
  int inputs = 0, resizes = 0, closes = 0;
  std::optional<bool> focus;
  bool take_buttons = false;
  int taken = 0;
  void input() override { ++inputs; }
  void surface_resized() override { ++resizes; }
  void close_requested() override { ++closes; }
  void focus_changed(bool focused) override {
    focus = focused;
    input();
  }
  bool take_mouse_button(int, int) override {
    if (take_buttons) ++taken;
    return take_buttons;
  }
};

class WindowInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(glfwInit()); }
  static void TearDownTestSuite() { glfwTerminate(); }

  void SetUp() override {
    // The pointer waits where the window will be: keys go to the window
    // under it.
    x_.move_pointer(kX + 60, kY + 40);
    x_.sync();
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(kW, kH, kTitle, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwSetWindowPos(window_, kX, kY);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // the atlas a frame needs
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    input_.emplace(window_, rec_, kMaxTexture);
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
    ASSERT_TRUE(wait_until(
        [&] {
          glfwPollEvents();
          return glfwGetWindowAttrib(window_, GLFW_VISIBLE) && glfwGetWindowAttrib(window_, GLFW_FOCUSED);
        },
        10s));
  }
  void TearDown() override {
    x_.button(false);
    x_.sync();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    input_.reset();
    if (window_) glfwDestroyWindow(window_);
  }
  // The toolkit's view of the mouse as a frame would start with it.
  bool toolkit_sees_left_down() {
    ImGui_ImplGlfw_NewFrame();
    return ImGui::GetIO().MouseDown[0];
  }
  bool events_until(const std::function<bool()>& cond) {
    return wait_until(
        [&] {
          glfwPollEvents();
          return cond();
        },
        10s);
  }

  drovane::testing::XDriver x_;
  GLFWwindow* window_ = nullptr;
  Recorder rec_;
  std::optional<WindowInput> input_;
};

TEST_F(WindowInputTest, PressReachesTheToolkitWithWhereItHappened) {
  x_.move_pointer(kX + 70, kY + 45);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return input_->pointer_x() == 70 && input_->pointer_y() == 45; }));
  const int before = rec_.inputs;
  x_.button(true);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return rec_.inputs > before; }));
  EXPECT_EQ(input_->press_x(), 70);
  EXPECT_EQ(input_->press_y(), 45);
  // Moving on afterwards leaves the press where it was.
  x_.move_pointer(kX + 90, kY + 60);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return input_->pointer_x() == 90; }));
  EXPECT_EQ(input_->press_x(), 70);
  // Released before any frame looked: the frame still sees the click.
  const int pressed = rec_.inputs;
  x_.button(false);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return rec_.inputs > pressed; }));
  EXPECT_TRUE(toolkit_sees_left_down());
}

TEST_F(WindowInputTest, PressTheWindowTakesStaysFromTheToolkit) {
  rec_.take_buttons = true;
  x_.move_pointer(kX + 5, kY + 5);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return input_->pointer_x() == 5; }));
  const int before = rec_.inputs;
  x_.button(true);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return rec_.taken == 1; }));
  EXPECT_EQ(rec_.inputs, before);   // no frame asked for
  EXPECT_EQ(input_->press_x(), 0);  // nor a press the toolkit got
  // Released while the window still takes it: the toolkit saw neither.
  x_.button(false);
  x_.sync();
  ASSERT_TRUE(events_until([&] { return rec_.taken == 2; }));
  EXPECT_FALSE(toolkit_sees_left_down());
}

TEST_F(WindowInputTest, QuickKeyTapIsHeldForOneFrame) {
  const int before = rec_.inputs;
  x_.key(0x61);  // the keysym of 'a': pressed and released at once
  ASSERT_TRUE(events_until([&] { return rec_.inputs >= before + 2; }));
  // No frame has looked yet: the release waits, so the key is still down.
  EXPECT_TRUE(ImGui::GetIO().KeysDown[GLFW_KEY_A]);
  const int after_events = rec_.inputs;
  input_->frame_done();
  EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_A]);
  EXPECT_EQ(rec_.inputs, after_events + 1);  // one more frame to show the release
  // A frame with nothing held asks for nothing.
  input_->frame_done();
  EXPECT_EQ(rec_.inputs, after_events + 1);
}

TEST_F(WindowInputTest, SurfaceKeepsWithinTheTextureLimit) {
  EXPECT_EQ(input_->surface_width(), kMaxTexture);
  EXPECT_EQ(input_->surface_height(), kH);
  const struct {
    int w, h, want_w, want_h;
  } cases[] = {{200, 120, 200, 120}, {400, 240, kMaxTexture, 240}, {180, 400, 180, kMaxTexture}};
  for (const auto& c : cases) {
    const int before = rec_.resizes;
    glfwSetWindowSize(window_, c.w, c.h);
    EXPECT_TRUE(events_until([&] {
      return rec_.resizes > before && input_->surface_width() == c.want_w && input_->surface_height() == c.want_h;
    })) << c.w
        << "x" << c.h << " -> " << input_->surface_width() << "x" << input_->surface_height();
  }
}

TEST_F(WindowInputTest, CloseButtonReachesTheWindow) {
  const auto win = x_.wait_window(kTitle, ::getpid(), 10s);
  ASSERT_TRUE(win);
  x_.send_close(*win);
  EXPECT_TRUE(events_until([&] { return rec_.closes == 1; }));
}

}  // namespace

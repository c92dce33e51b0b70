/*
 * Routes one GLFW window's callbacks to a WindowInput found through the window's user pointer.
 * Each event goes on to the toolkit's GLFW backend and to the Handler, which may claim pointer
 * motion or buttons for itself and is asked for a frame through input(). The class also keeps the
 * pointer and left-press positions and the surface size capped at the texture limit. Quick key
 * releases are delayed until frame_done runs after a frame.
 */
#include "drovane/window_kit/window_input.h"

#define GLFW_INCLUDE_NONE
#include <algorithm>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>

namespace drovane::window_kit {
namespace {

WindowInput* of(GLFWwindow* w) { return static_cast<WindowInput*>(glfwGetWindowUserPointer(w)); }

}  // namespace

WindowInput::WindowInput(GLFWwindow* window, Handler& handler, int max_texture)
    : window_(window), handler_(handler), max_texture_(max_texture) {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  // Clamped to 1..max_texture, so max_texture must be at least 1; a 300-wide framebuffer with a
  // limit of 250 gives 250.
  surface_w_ = std::clamp(w, 1, max_texture_);
  surface_h_ = std::clamp(h, 1, max_texture_);
  // The callbacks find this object through that pointer, so it must stay at this address for as
  // long as the window can deliver events.
  glfwSetWindowUserPointer(window_, this);
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) { of(w)->on_pointer_moved(x, y); });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int b, int a, int m) { of(w)->on_mouse_button(b, a, m); });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int k, int s, int a, int m) { of(w)->on_key(k, s, a, m); });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    ImGui_ImplGlfw_CharCallback(w, c);
    of(w)->handler_.input();
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
    ImGui_ImplGlfw_ScrollCallback(w, x, y);
    of(w)->handler_.input();
  });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    of(w)->handler_.input();
  });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    of(w)->handler_.focus_changed(focused != 0);
  });
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { of(w)->handler_.close_requested(); });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int x, int y) { of(w)->on_resized(x, y); });
}

void WindowInput::on_pointer_moved(double x, double y) {
  pointer_known_ = true;
  pointer_x_ = x;
  pointer_y_ = y;
  if (handler_.take_pointer_motion()) return;
  handler_.input();
}

void WindowInput::on_mouse_button(int button, int action, int mods) {
  // A press that arrives before any motion event reads the position now, so the press is still
  // recorded where it happened.
  if (action == GLFW_PRESS && !pointer_known_) {
    glfwGetCursorPos(window_, &pointer_x_, &pointer_y_);
    pointer_known_ = true;
  }
  // A button the handler takes does not update the press position, does not reach the toolkit and
  // does not ask for a frame.
  if (handler_.take_mouse_button(button, action)) return;
  if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS) {
    press_x_ = pointer_x_;
    press_y_ = pointer_y_;
  }
  ImGui_ImplGlfw_MouseButtonCallback(window_, button, action, mods);
  handler_.input();
}

void WindowInput::on_key(int key, int scancode, int action, int mods) {
  // A held release reaches the toolkit after the next frame; the press that
  // came before it has asked for that frame already.
  if (key_hold_.admit({key, scancode, action, mods})) ImGui_ImplGlfw_KeyCallback(window_, key, scancode, action, mods);
  handler_.input();
}

void WindowInput::on_resized(int w, int h) {
  // A zero size keeps the last surface size, but the handler is still told.
  if (w > 0 && h > 0) {
    surface_w_ = std::min(w, max_texture_);
    surface_h_ = std::min(h, max_texture_);
  }
  handler_.surface_resized();
}

void WindowInput::frame_done() {
  // Held releases reach the toolkit now, and one more frame is asked for so it can show them.
  if (auto held = key_hold_.frame_done(); !held.empty()) {
    for (const auto& k : held) ImGui_ImplGlfw_KeyCallback(window_, k.key, k.scancode, k.action, k.mods);
    handler_.input();
  }
}

}  // namespace drovane::window_kit

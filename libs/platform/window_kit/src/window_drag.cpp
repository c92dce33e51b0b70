/*
 * Moves or resizes a borderless window by polling the X pointer rather than waiting for motion
 * events. A begin call records the window's starting state. Each follow call then recomputes
 * position and size from that start and the current pointer, and the grab ends as soon as the left
 * button is found up.
 */
#include "drovane/window_kit/window_drag.h"

#define GLFW_INCLUDE_NONE
#include <algorithm>

#include <GLFW/glfw3.h>

#include "drovane/window_kit/pointer.h"

namespace drovane::window_kit {

// The comparisons are strict, so with a border of 8 on a 300-wide window, x=8 and x=292 both count
// as inside; a corner sets two bits.
int WindowGrab::edges_at(double x, double y, int w, int h, double border) {
  int edges = 0;
  if (x < border) edges |= kWest;
  if (x > w - border) edges |= kEast;
  if (y < border) edges |= kNorth;
  if (y > h - border) edges |= kSouth;
  return edges;
}

void WindowGrab::begin_move(GLFWwindow* window, double grab_x, double grab_y) {
  kind_ = window ? Kind::Move : Kind::Off;
  window_ = window;
  grab_x_ = grab_x;
  grab_y_ = grab_y;
}

void WindowGrab::begin_resize(GLFWwindow* window, int edges, double press_x, double press_y) {
  kind_ = window ? Kind::Resize : Kind::Off;
  if (!window) return;
  window_ = window;
  edges_ = edges;
  glfwGetWindowPos(window_, &win_x_, &win_y_);
  glfwGetWindowSize(window_, &win_w_, &win_h_);
  // Where the press was, from the event stream: by the time a busy app gets
  // here the pointer may have moved on.
  press_root_x_ = win_x_ + static_cast<int>(press_x);
  press_root_y_ = win_y_ + static_cast<int>(press_y);
}

bool WindowGrab::follow() {
  if (kind_ == Kind::Off) return false;
  const auto pointer = query_pointer(window_);
  if (!pointer || !pointer->left_held) {
    // Ends where the grab last saw the button held: the pointer may have
    // moved on since the release.
    end();
    return false;
  }
  const int rx = pointer->root_x, ry = pointer->root_y;
  if (kind_ == Kind::Move) {
    // Keeps the grabbed point under the pointer: a pointer at root (350,170) with a grab at
    // (50,20) puts the window at (300,150).
    glfwSetWindowPos(window_, static_cast<int>(rx - grab_x_), static_cast<int>(ry - grab_y_));
    return true;
  }
  const int dx = rx - press_root_x_, dy = ry - press_root_y_;
  int x = win_x_, y = win_y_, w = win_w_, h = win_h_;
  if (edges_ & kEast) w = std::max(min_w_, win_w_ + dx);
  if (edges_ & kSouth) h = std::max(min_h_, win_h_ + dy);
  if (edges_ & kWest) {
    w = std::max(min_w_, win_w_ - dx);
    // West and north keep the opposite edge still: from x 200 and width 300, a dx of 50 gives
    // width 250 at x 250, with the minimum applied before x is derived.
    x = win_x_ + win_w_ - w;
  }
  if (edges_ & kNorth) {
    h = std::max(min_h_, win_h_ - dy);
    y = win_y_ + win_h_ - h;
  }
  glfwSetWindowPos(window_, x, y);
  glfwSetWindowSize(window_, w, h);
  return true;
}

void drag_window_with_pointer(GLFWwindow* window, double grab_x, double grab_y) {
  WindowGrab grab;
  grab.begin_move(window, grab_x, grab_y);
  while (grab.follow()) glfwWaitEventsTimeout(0.008);
}

}  // namespace drovane::window_kit

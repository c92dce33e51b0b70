/*
 * Asks the X server directly where the pointer is on the root window and whether the left button
 * is down, instead of relying on GLFW's event state.
 */
#include "drovane/window_kit/pointer.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace drovane::window_kit {

std::optional<ServerPointer> query_pointer(GLFWwindow* window) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !window) return std::nullopt;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // Fails when the pointer is on a different screen from the window.
  if (!XQueryPointer(dpy, glfwGetX11Window(window), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return ServerPointer{rx, ry, (mask & Button1Mask) != 0};
}

}  // namespace drovane::window_kit

#include "drovane/window_shell/window_drag.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace drovane::window_shell {

void drag_window_with_pointer(GLFWwindow* window, double grab_x, double grab_y) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !window) return;
  const ::Window own = glfwGetX11Window(window);
  // The server's pointer is asked directly: motion events stop once the
  // window keeps up with the pointer (its window-relative position no longer
  // changes), and the release may go to whoever holds the pointer.
  for (;;) {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, own, &root, &child, &rx, &ry, &wx, &wy, &mask) || !(mask & Button1Mask)) return;
    glfwSetWindowPos(window, rx - static_cast<int>(grab_x), ry - static_cast<int>(grab_y));
    glfwWaitEventsTimeout(0.008);
  }
}

}  // namespace drovane::window_shell

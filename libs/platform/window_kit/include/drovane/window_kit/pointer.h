#pragma once
// The pointer as the window system has it now, asked directly rather than
// read from events: motion events stop once a window keeps up with the
// pointer (its window-relative position no longer changes), and a release
// may go to whoever holds the pointer.
#include <optional>

struct GLFWwindow;

namespace drovane::window_kit {

struct ServerPointer {
  int root_x = 0, root_y = 0;  // on the screen
  bool left_held = false;      // the left (first) button is down
};

// Nothing when the window system cannot be asked (no window, or the pointer
// is on another screen).
std::optional<ServerPointer> query_pointer(GLFWwindow* window);

}  // namespace drovane::window_kit

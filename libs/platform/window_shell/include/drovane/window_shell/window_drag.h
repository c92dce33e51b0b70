#pragma once
// Moving a borderless window with the pointer, as a system title-bar drag
// does: the window follows the pointer, keeping the point that was grabbed
// under it, until the left button is released.
struct GLFWwindow;

namespace drovane::window_shell {

// Returns when the button is up (at once when it already is). (grab_x,
// grab_y) is the grabbed point in window coordinates. Events that arrive
// meanwhile are handled by their callbacks as usual.
void drag_window_with_pointer(GLFWwindow* window, double grab_x, double grab_y);

}  // namespace drovane::window_shell

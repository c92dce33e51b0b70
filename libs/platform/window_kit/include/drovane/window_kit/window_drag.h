#pragma once
// Moving and resizing a borderless window with the pointer, as a system
// title bar and frame do: the window follows the server's pointer while the
// left button is held (see pointer.h for why events are not enough).
struct GLFWwindow;

namespace drovane::window_kit {

class WindowGrab {
 public:
  enum Edge : int { kWest = 1, kEast = 2, kNorth = 4, kSouth = 8 };

  // The edges within `border` of (x, y) in a w×h window; 0 inside.
  static int edges_at(double x, double y, int w, int h, double border);

  bool active() const { return kind_ != Kind::Off; }
  // A move keeping (grab_x, grab_y), in window coordinates, under the pointer.
  void begin_move(GLFWwindow* window, double grab_x, double grab_y);
  // A resize moving `edges` with the pointer from where it was pressed
  // (window coordinates), the window keeping at least the minimum size.
  void begin_resize(GLFWwindow* window, int edges, double press_x, double press_y);
  void set_min_size(int w, int h) {
    min_w_ = w;
    min_h_ = h;
  }
  // Looks at the pointer: the window follows it while the left button is
  // held; the grab ends once it is up (or the pointer cannot be asked).
  // False when the grab has ended.
  bool follow();
  void end() { kind_ = Kind::Off; }

 private:
  enum class Kind { Off, Move, Resize };
  Kind kind_ = Kind::Off;
  GLFWwindow* window_ = nullptr;
  int edges_ = 0;
  double grab_x_ = 0, grab_y_ = 0;
  int press_root_x_ = 0, press_root_y_ = 0;
  int win_x_ = 0, win_y_ = 0, win_w_ = 0, win_h_ = 0;
  int min_w_ = 1, min_h_ = 1;
};

// A move that returns when the button is up (at once when it already is).
// (grab_x, grab_y) is the grabbed point in window coordinates. Events that
// arrive meanwhile are handled by their callbacks as usual.
void drag_window_with_pointer(GLFWwindow* window, double grab_x, double grab_y);

}  // namespace drovane::window_kit

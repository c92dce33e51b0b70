#pragma once
// The input callbacks both windows install. The toolkit runs with its own
// callbacks off: every event reaches it through here, the window hears that a
// frame is due, and a key release no frame has seen pressed waits for the
// next frame (see KeyReleaseHold).
#include "drovane/window_kit/key_hold.h"

struct GLFWwindow;

namespace drovane::window_kit {

class WindowInput {
 public:
  // What the window itself does with its events.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The toolkit took in an event: a frame should follow.
    virtual void input() = 0;
    // The drawing surface has a new size (surface_width/height hold it).
    virtual void surface_resized() = 0;
    // The close button, or the system asking the window to go.
    virtual void close_requested() = 0;
    // The window gained or lost the keyboard; the toolkit knows already.
    virtual void focus_changed(bool /*focused*/) { input(); }
    // The pointer moved (window coordinates, already in pointer_x/y), or a
    // button changed, before the toolkit hears of it: true keeps the event
    // from the toolkit (a window moving or resizing itself).
    virtual bool take_pointer_motion() { return false; }
    virtual bool take_mouse_button(int /*button*/, int /*action*/) { return false; }
  };

  // Installs the callbacks on `window` (whose user pointer becomes this
  // object). The surface size is capped at `max_texture` in each direction.
  WindowInput(GLFWwindow* window, Handler& handler, int max_texture);
  WindowInput(const WindowInput&) = delete;
  WindowInput& operator=(const WindowInput&) = delete;

  // Where the pointer is as the events told, in window coordinates. Before
  // any motion (the window came up under the pointer) the window system is
  // asked at the first press.
  double pointer_x() const { return pointer_x_; }
  double pointer_y() const { return pointer_y_; }
  // Where the last left press the toolkit got happened, as its event said:
  // by the time a busy frame looks, the pointer may have moved on.
  double press_x() const { return press_x_; }
  double press_y() const { return press_y_; }
  int surface_width() const { return surface_w_; }
  int surface_height() const { return surface_h_; }

  // Call after every frame: key releases held back go to the toolkit now.
  void frame_done();

 private:
  void on_pointer_moved(double x, double y);
  void on_mouse_button(int button, int action, int mods);
  void on_key(int key, int scancode, int action, int mods);
  void on_resized(int w, int h);

  GLFWwindow* window_;
  Handler& handler_;
  int max_texture_;
  int surface_w_ = 1, surface_h_ = 1;
  bool pointer_known_ = false;
  double pointer_x_ = 0, pointer_y_ = 0;
  double press_x_ = 0, press_y_ = 0;
  KeyReleaseHold key_hold_;
};

}  // namespace drovane::window_kit

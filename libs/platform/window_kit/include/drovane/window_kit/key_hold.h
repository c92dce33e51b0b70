#pragma once
// The toolkit looks at which keys are down once per frame, so a key pressed
// and released between two frames (a quick tap, or scripted input) would
// never be seen. A release of a key whose press no frame has seen yet is
// held back and handed over after the next frame.
#include <bitset>
#include <vector>

namespace drovane::window_kit {

struct KeyEvent {
  int key = 0, scancode = 0, action = 0, mods = 0;
};

class KeyReleaseHold {
 public:
  // True when the event goes to the toolkit now; false when it is held.
  bool admit(const KeyEvent& e);
  // Call after every frame: the releases held back, to hand over now.
  std::vector<KeyEvent> frame_done();

 private:
  static constexpr int kKeys = 349;  // every key code the windowing layer has
  std::bitset<kKeys> unseen_press_;
  std::vector<KeyEvent> held_;
};

}  // namespace drovane::window_kit

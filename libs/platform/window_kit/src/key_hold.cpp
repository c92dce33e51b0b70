/*
 * Holds back the release of any key whose press arrived since the last frame, so a tap shorter
 * than a frame is still seen down for one frame. frame_done hands back the held releases and
 * starts tracking afresh.
 */
#include "drovane/window_kit/key_hold.h"

#define GLFW_INCLUDE_NONE
#include <utility>

#include <GLFW/glfw3.h>

namespace drovane::window_kit {

static_assert(GLFW_KEY_LAST + 1 <= 349, "key codes beyond the hold's table");

bool KeyReleaseHold::admit(const KeyEvent& e) {
  const bool tracked = e.key >= 0 && e.key < kKeys;
  if (tracked && e.action == GLFW_RELEASE && unseen_press_.test(static_cast<size_t>(e.key))) {
    held_.push_back(e);
    return false;
  }
  if (tracked && e.action == GLFW_PRESS) unseen_press_.set(static_cast<size_t>(e.key));
  return true;
}

std::vector<KeyEvent> KeyReleaseHold::frame_done() {
  unseen_press_.reset();
  return std::exchange(held_, {});
}

}  // namespace drovane::window_kit

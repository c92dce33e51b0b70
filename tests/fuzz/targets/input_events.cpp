// Messages of the input channel from the agent. What decodes, encoded again
// by the test peers' encoders, decodes to the same event.
#include <type_traits>

#include "drovane/protocol/input.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

namespace {

// Turns a decoded event back into bytes by dispatching on the variant's held type to the matching
// encoder. Any type not named below falls to encode_mouse_button, so it must have button and down
// fields.
std::string encode(const InputEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // With if constexpr, each lambda instantiation compiles only its own branch. A plain if
        // would need every encoder call to compile against every event type's fields.
        if constexpr (std::is_same_v<T, MouseMove>)
          return encode_mouse_move(e.x, e.y);
        else if constexpr (std::is_same_v<T, MouseDown>)
          return encode_mouse_down(e.x, e.y, e.button);
        else if constexpr (std::is_same_v<T, MouseUp>)
          return encode_mouse_up(e.x, e.y, e.button);
        else if constexpr (std::is_same_v<T, Scroll>)
          return encode_scroll(e.lines);
        else if constexpr (std::is_same_v<T, KeyDown>)
          return encode_key_down(e.vk);
        else if constexpr (std::is_same_v<T, KeyUp>)
          return encode_key_up(e.vk);
        else if constexpr (std::is_same_v<T, TypeText>)
          return encode_type_text(e.utf8);
        else
          return encode_mouse_button(e.button, e.down);
      },
      ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = decode_input_event(fuzz::bytes(data, size));
  if (!ev) return 0;
  // The decoder must cap accepted text at kMaxTypeTextBytes, however long the input claims it is.
  if (auto* t = std::get_if<TypeText>(&*ev)) FUZZ_CHECK(t->utf8.size() <= kMaxTypeTextBytes);
  const auto bytes = encode(*ev);
  auto again = decode_input_event(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // The round trip must decode again and give an equal event.
  FUZZ_CHECK(again && *again == *ev);
  return 0;
}

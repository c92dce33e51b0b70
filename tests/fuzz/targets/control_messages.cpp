// Control-channel messages from the agent. What decodes re-encodes to bytes
// that decode to the same message; only a text that had invalid UTF-8 may
// change, when its replacement characters make it longer than the encoder's
// cap: then the next round trip keeps it.
#include "drovane/protocol/control.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode_control_message(fuzz::bytes(data, size));
  if (!msg) return 0;
  FUZZ_CHECK(size > 0 && control_opcode(*msg) == data[0]);
  const auto bytes = encode_control_message(*msg);
  auto again = decode_control_message(bytes);
  FUZZ_CHECK(again);
  if (*again == *msg) return 0;
  // Lenient texts: invalid bytes became U+FFFD (3 bytes each), which may pass
  // the cap the encoder applies.
  const auto* op24 = std::get_if<Ignored24>(&*msg);
  FUZZ_CHECK(op24 && (op24->first.size() > kIgnored24FirstTextMax || op24->second.size() > kIgnored24SecondTextMax));
  auto third = decode_control_message(encode_control_message(*again));
  FUZZ_CHECK(third && *third == *again);
  return 0;
}

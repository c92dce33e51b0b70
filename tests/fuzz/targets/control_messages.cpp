// Control-channel messages from the agent. What decodes re-encodes to bytes
// that decode to the same message.
#include "drovane/protocol/control.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode_control_message(fuzz::bytes(data, size));
  if (!msg) return 0;
  FUZZ_CHECK(size > 0 && control_opcode(*msg) == data[0]);
  const auto bytes = encode_control_message(*msg);
  auto again = decode_control_message(bytes);
  FUZZ_CHECK(again && *again == *msg);
  return 0;
}

// Requests and responses of the file channel. What decodes re-encodes to
// bytes that decode again to the same message (a flag byte may have been any
// non-zero value, so the bytes themselves can differ).
#include "drovane/protocol/codec.h"
#include "drovane/protocol/file_msg.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode_file_message(fuzz::bytes(data, size));
  if (!msg) return 0;
  FUZZ_CHECK(size > 0 && msg->tag() == data[0]);
  const auto bytes = encode_file_message(*msg);
  FUZZ_CHECK(bytes.size() <= size);
  auto again = decode_file_message(bytes);
  FUZZ_CHECK(again && *again == *msg);
  return 0;
}

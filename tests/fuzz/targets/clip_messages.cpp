// Messages of the clip channel from the agent. What decodes re-encodes to
// bytes that decode to the same message; a Text is valid UTF-8.
#include "drovane/base/utf8.h"
#include "drovane/protocol/clip_msg.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode_clip_message(fuzz::bytes(data, size));
  if (!msg) return 0;
  FUZZ_CHECK(size > 0 && clip_tag(*msg) == data[0]);
  if (auto* t = std::get_if<clip::Text>(&*msg)) FUZZ_CHECK(drovane::base::is_valid_utf8(t->text));
  const auto bytes = encode_clip_message(*msg);
  FUZZ_CHECK(bytes.size() <= size);  // the decoder ignores only trailing bytes
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), data));
  auto again = decode_clip_message(bytes);
  FUZZ_CHECK(again && *again == *msg);
  return 0;
}

// Chat lines and acknowledgements of the native road. What decodes re-encodes
// to the bytes it was read from (up to ignored trailing bytes); a line's text
// is valid UTF-8.
#include "drovane/base/utf8.h"
#include "drovane/protocol/chat.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode_chat_message(fuzz::bytes(data, size));
  if (!msg) return 0;
  if (auto* line = std::get_if<ChatLine>(&*msg)) FUZZ_CHECK(drovane::base::is_valid_utf8(line->text));
  const auto bytes = encode_chat_message(*msg);
  FUZZ_CHECK(bytes.size() <= size && std::equal(bytes.begin(), bytes.end(), data));
  auto again = decode_chat_message(bytes);
  FUZZ_CHECK(again && *again == *msg);
  return 0;
}

// The file list at the start of a clipboard file archive from the agent, read
// through the archive reader's read_exact. Every accepted name is safe to
// unpack; an accepted list re-encodes to as many bytes as the reader took
// (folders' sizes read as 0 whatever they claim), which read back the same.
#include <cstring>

#include "drovane/protocol/clip_msg.h"
#include "fuzz_check.h"

using namespace drovane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto read_exact = [&](uint8_t* out, size_t n) {
    if (n > size - pos) return false;
    if (n) std::memcpy(out, data + pos, n);
    pos += n;
    return true;
  };
  auto list = read_clip_file_list(read_exact);
  if (!list) return 0;
  FUZZ_CHECK(list->size() <= kClipMaxEntries);
  for (const auto& e : *list) {
    FUZZ_CHECK(is_valid_clip_entry_name(e.name));
    FUZZ_CHECK(e.name.size() <= kClipMaxNameBytes);
  }
  const auto bytes = encode_clip_file_list(*list);
  FUZZ_CHECK(bytes.size() == pos);
  size_t at = 0;
  auto again = read_clip_file_list([&](uint8_t* out, size_t n) {
    if (n > bytes.size() - at) return false;
    if (n) std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  });
  FUZZ_CHECK(again && *again == *list && at == bytes.size());
  return 0;
}

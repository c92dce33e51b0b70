// image/jpeg from another program's clipboard selection (read only: we never
// serve JPEG). A decoded image has the size it declares.
#include "fuzz_check.h"
#include "x11/pasteboard_image.h"

using namespace drovane::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = x11::decode_jpeg_rgba(fuzz::bytes(data, size));
  if (!img) return 0;
  FUZZ_CHECK(img->width > 0 && img->height > 0);
  FUZZ_CHECK(img->rgba.size() == uint64_t{img->width} * img->height * 4);
  FUZZ_CHECK(img->rgba.size() <= x11::kMaxDecodedImageBytes);
  return 0;
}

// image/png from another program's clipboard selection (read only: we serve
// TIFF). A decoded image has the size it declares; written by our TIFF
// writer, as the pasteboard serves it on, and read back it is the same image.
#include "fuzz_check.h"
#include "x11/pasteboard_image.h"

using namespace drovane::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = x11::decode_png_rgba(fuzz::bytes(data, size));
  if (!img) return 0;
  FUZZ_CHECK(img->width > 0 && img->height > 0);
  FUZZ_CHECK(img->rgba.size() == uint64_t{img->width} * img->height * 4);
  FUZZ_CHECK(img->rgba.size() <= x11::kMaxDecodedImageBytes);
  auto tiff = x11::encode_tiff_rgba(*img);
  FUZZ_CHECK(tiff);
  auto again = x11::decode_tiff_rgba(*tiff);
  FUZZ_CHECK(again && *again == *img);
  return 0;
}

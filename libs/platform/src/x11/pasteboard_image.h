#pragma once
// Image formats of the X11 pasteboard: TIFF both ways (what we serve and what
// we read first); PNG (what most Linux programs copy, screenshots included)
// and JPEG read only.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drovane/platform/pasteboard.h"

namespace drovane::platform::x11 {

// Decoded images larger than this are refused before any pixel buffer is made.
inline constexpr uint64_t kMaxDecodedImageBytes = 256ull << 20;

// Uncompressed 8-bit RGBA TIFF with unassociated alpha, so that decoding it
// gives back the very same bytes. Nothing when the image is inconsistent
// (data length not width * height * 4) or libtiff fails.
std::optional<std::vector<uint8_t>> encode_tiff_rgba(const PasteboardImage& image);
std::optional<PasteboardImage> decode_tiff_rgba(std::span<const uint8_t> data);
std::optional<PasteboardImage> decode_png_rgba(std::span<const uint8_t> data);
std::optional<PasteboardImage> decode_jpeg_rgba(std::span<const uint8_t> data);

}  // namespace drovane::platform::x11

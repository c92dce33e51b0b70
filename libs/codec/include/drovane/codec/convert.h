#pragma once
// BGRA to I420, full-range BT.601 in integer arithmetic with 8 fractional bits:
//   Y = (29 B + 150 G + 77 R) >> 8
//   U = 128 + ((128 B - 85 G - 43 R) >> 8)   (arithmetic shift: rounds down)
//   V = 128 + ((128 R - 107 G - 21 B) >> 8)
// Chroma comes from the top-left pixel of each 2x2 block.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace drovane::codec {

// Converts one band of the picture. `y` holds whole luma rows of `width` bytes,
// `u` and `v` whole chroma rows of width / 2 bytes; the band's first luma row is
// band * rows_per_band. Returns false when a source row it needs lies (partly)
// outside `src`; it then may have written part of its slices.
bool convert_bgra_band_to_i420(std::span<const uint8_t> src, size_t stride, std::span<uint8_t> y, std::span<uint8_t> u,
                               std::span<uint8_t> v, uint32_t width, size_t band, size_t rows_per_band);

// Band split of one width x height picture (both even) over `threads` threads
// (below 1 counts as 1, one thread per band), into planes of stride width,
// width / 2 and width / 2. Returns false when any band failed.
bool convert_bgra_to_i420(std::span<const uint8_t> src, size_t stride, uint32_t width, uint32_t height, int threads,
                          std::span<uint8_t> y_plane, std::span<uint8_t> u_plane, std::span<uint8_t> v_plane);

struct BandSplit {
  size_t chroma_rows_per_band = 0;  // Rc
  size_t luma_rows_per_band = 0;    // Rl = 2 Rc
  size_t bands = 0;
};
BandSplit band_split(uint32_t width, uint32_t height, int threads);

// The row kernels. The best one the processor offers is picked at first use;
// every vector kernel gives exactly the scalar results.
enum class ConvertPath { Scalar, Avx2, Avx512Vnni };
std::vector<ConvertPath> supported_convert_paths();
ConvertPath convert_path();
// Tests and the benchmark force a kernel; an unsupported one falls back to
// scalar. std::nullopt goes back to the automatic choice.
void set_convert_path(std::optional<ConvertPath> path);
const char* convert_path_name(ConvertPath path);

void convert_row_luma_scalar(const uint8_t* src, uint8_t* y, uint32_t width);
void convert_row_chroma_scalar(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t half_width);

}  // namespace drovane::codec

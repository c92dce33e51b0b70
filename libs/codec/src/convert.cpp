#include "drovane/codec/convert.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DROVANE_X86 1
#endif

namespace drovane::codec {

void convert_row_luma_scalar(const uint8_t* src, uint8_t* y, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = src + size_t{x} * 4;
    y[x] = static_cast<uint8_t>((29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8);
  }
}

void convert_row_chroma_scalar(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t half_width) {
  for (uint32_t j = 0; j < half_width; ++j) {
    const uint8_t* p = src + size_t{j} * 8;
    const int b = p[0], g = p[1], r = p[2];
    u[j] = static_cast<uint8_t>(128 + ((128 * b - 85 * g - 43 * r) >> 8));
    v[j] = static_cast<uint8_t>(128 + ((128 * r - 107 * g - 21 * b) >> 8));
  }
}

#ifdef DROVANE_X86
namespace {

// Each 32-bit pixel B,G,R,A is split into the 16-bit pairs (B,R) and (G,A), so
// one madd per pair gives the exact weighted sum in 32 bits.
__attribute__((target("avx2"))) inline __m256i pair_coef(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi & 0xffff) << 16) |
                                            static_cast<uint32_t>(lo & 0xffff)));
}

// Packs four vectors of eight int32 (values 0..255) into 32 bytes in order.
__attribute__((target("avx2"))) inline __m256i pack_32(__m256i a, __m256i b, __m256i c, __m256i d) {
  __m256i ab = _mm256_packs_epi32(a, b);
  __m256i cd = _mm256_packs_epi32(c, d);
  __m256i bytes = _mm256_packus_epi16(ab, cd);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) void luma_row_avx2(const uint8_t* src, uint8_t* y, uint32_t width) {
  const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
  const __m256i c_br = pair_coef(29, 77);
  const __m256i c_ga = pair_coef(150, 0);
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i out[4];
    for (int i = 0; i < 4; ++i) {
      __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (size_t{x} + 8 * i) * 4));
      __m256i br = _mm256_and_si256(p, mask);
      __m256i ga = _mm256_srli_epi16(p, 8);
      __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, c_br), _mm256_madd_epi16(ga, c_ga));
      out[i] = _mm256_srli_epi32(s, 8);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), pack_32(out[0], out[1], out[2], out[3]));
  }
  convert_row_luma_scalar(src + size_t{x} * 4, y + x, width - x);
}

__attribute__((target("avx2"))) void chroma_row_avx2(const uint8_t* src, uint8_t* u, uint8_t* v,
                                                     uint32_t half_width) {
  const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
  const __m256i u_br = pair_coef(128, -43), u_ga = pair_coef(-85, 0);
  const __m256i v_br = pair_coef(-21, 128), v_ga = pair_coef(-107, 0);
  const __m256i bias = _mm256_set1_epi32(128);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  uint32_t j = 0;
  for (; j + 32 <= half_width; j += 32) {
    __m256i uo[4], vo[4];
    for (int i = 0; i < 4; ++i) {
      const uint8_t* s = src + (size_t{j} + 8 * i) * 8;
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
      // The even pixels (left of each pair), in order.
      __m256i e = _mm256_castps_si256(
          _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
      e = _mm256_permutevar8x32_epi32(e, order);
      __m256i br = _mm256_and_si256(e, mask);
      __m256i ga = _mm256_srli_epi16(e, 8);
      __m256i us = _mm256_add_epi32(_mm256_madd_epi16(br, u_br), _mm256_madd_epi16(ga, u_ga));
      __m256i vs = _mm256_add_epi32(_mm256_madd_epi16(br, v_br), _mm256_madd_epi16(ga, v_ga));
      uo[i] = _mm256_add_epi32(_mm256_srai_epi32(us, 8), bias);
      vo[i] = _mm256_add_epi32(_mm256_srai_epi32(vs, 8), bias);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j), pack_32(uo[0], uo[1], uo[2], uo[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j), pack_32(vo[0], vo[1], vo[2], vo[3]));
  }
  convert_row_chroma_scalar(src + size_t{j} * 8, u + j, v + j, half_width - j);
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace
#endif

namespace {
std::atomic<bool> g_simd_enabled{true};
}

bool convert_uses_simd() {
#ifdef DROVANE_X86
  return g_simd_enabled.load(std::memory_order_relaxed) && cpu_has_avx2();
#else
  return false;
#endif
}

void set_convert_simd(bool enabled) { g_simd_enabled.store(enabled); }

bool convert_bgra_band_to_i420(std::span<const uint8_t> src, size_t stride, std::span<uint8_t> y,
                               std::span<uint8_t> u, std::span<uint8_t> v, uint32_t width,
                               size_t band, size_t rows_per_band) {
  if (width == 0) return true;
  const bool simd = convert_uses_simd();
  const size_t row_bytes = size_t{width} * 4;
  const size_t r0 = band * rows_per_band;
  auto source_row = [&](size_t r) -> const uint8_t* {
    if (stride != 0 && r > (src.size() / stride)) return nullptr;
    const size_t off = r * stride;
    if (off > src.size() || src.size() - off < row_bytes) return nullptr;
    return src.data() + off;
  };

  const size_t luma_rows = y.size() / width;
  for (size_t k = 0; k < luma_rows; ++k) {
    const uint8_t* s = source_row(r0 + k);
    if (!s) return false;
    uint8_t* out = y.data() + k * width;
#ifdef DROVANE_X86
    if (simd) {
      luma_row_avx2(s, out, width);
      continue;
    }
#endif
    convert_row_luma_scalar(s, out, width);
  }

  const uint32_t half = width / 2;
  if (half == 0) return true;
  const size_t chroma_rows = std::min(u.size(), v.size()) / half;
  for (size_t i = 0; i < chroma_rows; ++i) {
    const uint8_t* s = source_row(r0 + 2 * i);
    if (!s) return false;
    uint8_t* uo = u.data() + i * half;
    uint8_t* vo = v.data() + i * half;
#ifdef DROVANE_X86
    if (simd) {
      chroma_row_avx2(s, uo, vo, half);
      continue;
    }
#endif
    convert_row_chroma_scalar(s, uo, vo, half);
  }
  (void)simd;
  return true;
}

BandSplit band_split(uint32_t width, uint32_t height, int threads) {
  BandSplit b;
  const size_t t = static_cast<size_t>(std::max(threads, 1));
  const size_t c = height / 2;
  if (c == 0 || width < 2) return b;
  b.chroma_rows_per_band = (c + t - 1) / t;
  b.luma_rows_per_band = 2 * b.chroma_rows_per_band;
  const size_t y_len = size_t{width} * height;
  const size_t c_len = size_t{width / 2} * c;
  const size_t y_slice = b.luma_rows_per_band * width;
  const size_t c_slice = b.chroma_rows_per_band * (width / 2);
  const size_t y_count = (y_len + y_slice - 1) / y_slice;
  const size_t c_count = (c_len + c_slice - 1) / c_slice;
  b.bands = std::min(y_count, c_count);
  return b;
}

bool convert_bgra_to_i420(std::span<const uint8_t> src, size_t stride, uint32_t width,
                          uint32_t height, int threads, std::span<uint8_t> y_plane,
                          std::span<uint8_t> u_plane, std::span<uint8_t> v_plane) {
  const BandSplit split = band_split(width, height, threads);
  if (split.bands == 0) return true;
  const size_t y_slice = split.luma_rows_per_band * width;
  const size_t c_slice = split.chroma_rows_per_band * (width / 2);
  if (y_plane.size() < size_t{width} * height || u_plane.size() < size_t{width / 2} * (height / 2) ||
      v_plane.size() < size_t{width / 2} * (height / 2))
    return false;
  const size_t y_len = size_t{width} * height;
  const size_t c_len = size_t{width / 2} * (height / 2);

  std::vector<char> ok(split.bands, 0);
  auto run_band = [&](size_t b) {
    auto ys = y_plane.subspan(b * y_slice, std::min(y_slice, y_len - b * y_slice));
    auto us = u_plane.subspan(b * c_slice, std::min(c_slice, c_len - b * c_slice));
    auto vs = v_plane.subspan(b * c_slice, std::min(c_slice, c_len - b * c_slice));
    ok[b] = convert_bgra_band_to_i420(src, stride, ys, us, vs, width, b,
                                      split.luma_rows_per_band)
                ? 1
                : 0;
  };

  // One short-lived thread per band. When the system refuses a thread, that
  // band is converted here instead, so the picture is always complete.
  std::vector<std::thread> workers;
  workers.reserve(split.bands);
  for (size_t b = 0; b < split.bands; ++b) {
    try {
      workers.emplace_back(run_band, b);
    } catch (const std::system_error&) {
      run_band(b);
    }
  }
  for (auto& t : workers) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

}  // namespace drovane::codec

/*
 * Converts packed BGRA pictures into I420 planes, split into horizontal bands with one short-lived
 * thread each. Every band call looks up the kernel path: a forced one from set_convert_path if the
 * processor has it, else scalar, and otherwise the last entry of supported_convert_paths. A band
 * writes its luma rows, then its chroma rows from every second source row, and fails when a needed
 * row lies outside the source.
 */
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

// The weights sum to 256, so the largest sum, 255 * 256 = 65280, shifts to 255 and always fits a
// byte.
void convert_row_luma_scalar(const uint8_t* src, uint8_t* y, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = src + size_t{x} * 4;
    y[x] = static_cast<uint8_t>((29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8);
  }
}

// Reads the left pixel of each pair, 8 bytes apart. Sums lie in -32640..32640, so U and V stay in
// 0..255; pure red (r 255) gives U = 128 + (-10965 >> 8) = 85 and V = 128 + 127 = 255.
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

// Vector kernels. A 32-bit pixel B,G,R,A gives one 32-bit weighted sum per
// pixel (the result times 256, plus 32768 for chroma so it is never negative);
// pack_high_bytes then keeps bits 8..15 of 32 sums, which is the >> 8.

#define DROVANE_AVX2 __attribute__((target("avx2")))
#define DROVANE_VNNI __attribute__((target("avx2,avx512vl,avx512vnni")))

// lo fills the low and hi the high 16-bit word of each 32-bit lane, the word pair that madd_epi16
// weighs and adds.
DROVANE_AVX2 inline __m256i pair_coef(int lo, int hi) {
  return _mm256_set1_epi32(
      static_cast<int>((static_cast<uint32_t>(hi & 0xffff) << 16) | static_cast<uint32_t>(lo & 0xffff)));
}

// One signed weight byte per colour in each lane, in the B, G, R, A byte order of a pixel in
// memory.
DROVANE_AVX2 inline __m256i quad_coef(int b, int g, int r, int a) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(b & 0xff) | (static_cast<uint32_t>(g & 0xff) << 8) |
                                            (static_cast<uint32_t>(r & 0xff) << 16) |
                                            (static_cast<uint32_t>(a & 0xff) << 24)));
}

// Four vectors of eight sums in 0..65535 -> 32 bytes (sum >> 8) in order.
DROVANE_AVX2 inline __m256i pack_high_bytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  // No sum exceeds 65535, so packus_epi32 never clamps. packus_epi16 works per 128-bit half,
  // leaving groups a0-3 b0-3 c0-3 d0-3 a4-7 b4-7 c4-7 d4-7; the permutation restores a0-7 b0-7
  // c0-7 d0-7.
  __m256i ab = _mm256_srli_epi16(_mm256_packus_epi32(a, b), 8);
  __m256i cd = _mm256_srli_epi16(_mm256_packus_epi32(c, d), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The left pixel of each pair of 16 pixels, in order.
DROVANE_AVX2 inline __m256i even_pixels(const uint8_t* s) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  // Dwords 0 and 2 of each 128-bit half of both loads give pixels 0, 2, 8, 10, 4, 6, 12, 14; the
  // permutation sorts them.
  __m256i e =
      _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
  return _mm256_permutevar8x32_epi32(e, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

DROVANE_AVX2 inline __m256i load8(const uint8_t* s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)); }

// AVX2: split each pixel into the 16-bit pairs (B,R) and (G,A); one madd per
// pair gives the exact weighted sum.
struct Avx2Weights {
  __m256i br, ga;
};
// The mask keeps B and R as 16-bit words, the shift brings G and A down; bytes up to 255 stay
// positive as signed words, so madd gives the exact B*wb + R*wr and G*wg + A*wa.
DROVANE_AVX2 inline __m256i weigh_avx2(__m256i p, Avx2Weights w, __m256i bias) {
  const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
  __m256i br = _mm256_and_si256(p, mask);
  __m256i ga = _mm256_srli_epi16(p, 8);
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, w.br), _mm256_madd_epi16(ga, w.ga)), bias);
}

DROVANE_AVX2 void luma_row_avx2(const uint8_t* src, uint8_t* y, uint32_t width) {
  const Avx2Weights w{pair_coef(29, 77), pair_coef(150, 0)};
  const __m256i zero = _mm256_setzero_si256();
  uint32_t x = 0;
  // 32 pixels per pass; the last width % 32 pixels, or all of a narrower row, go to the scalar
  // kernel.
  for (; x + 32 <= width; x += 32) {
    const uint8_t* s = src + size_t{x} * 4;
    __m256i r = pack_high_bytes(weigh_avx2(load8(s), w, zero), weigh_avx2(load8(s + 32), w, zero),
                                weigh_avx2(load8(s + 64), w, zero), weigh_avx2(load8(s + 96), w, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), r);
  }
  convert_row_luma_scalar(src + size_t{x} * 4, y + x, width - x);
}

DROVANE_AVX2 void chroma_row_avx2(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t half_width) {
  const Avx2Weights wu{pair_coef(128, -43), pair_coef(-85, 0)};
  const Avx2Weights wv{pair_coef(-21, 128), pair_coef(-107, 0)};
  // 32768 = 128 * 256 lifts every chroma sum above zero for the unsigned packing, and the high
  // byte of sum + 32768 is exactly 128 + (sum >> 8).
  const __m256i bias = _mm256_set1_epi32(32768);
  uint32_t j = 0;
  for (; j + 32 <= half_width; j += 32) {
    const uint8_t* s = src + size_t{j} * 8;
    __m256i e0 = even_pixels(s), e1 = even_pixels(s + 64), e2 = even_pixels(s + 128), e3 = even_pixels(s + 192);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j),
                        pack_high_bytes(weigh_avx2(e0, wu, bias), weigh_avx2(e1, wu, bias), weigh_avx2(e2, wu, bias),
                                        weigh_avx2(e3, wu, bias)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j),
                        pack_high_bytes(weigh_avx2(e0, wv, bias), weigh_avx2(e1, wv, bias), weigh_avx2(e2, wv, bias),
                                        weigh_avx2(e3, wv, bias)));
  }
  convert_row_chroma_scalar(src + size_t{j} * 8, u + j, v + j, half_width - j);
}

// VNNI: a 4-way u8 x s8 dot product per pixel. Weights above 127 are split in
// two (150 = 75 + 75, 128 = 64 + 64), so each sum takes two instructions.
struct VnniWeights {
  __m256i first, second;
};
DROVANE_VNNI inline __m256i weigh_vnni(__m256i p, VnniWeights w, __m256i bias) {
  // dpbusd adds four unsigned-byte times signed-byte products to the 32-bit accumulator; signed
  // bytes stop at 127, hence the second pass.
  return _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(bias, p, w.first), p, w.second);
}

DROVANE_VNNI void luma_row_vnni(const uint8_t* src, uint8_t* y, uint32_t width) {
  // G gets 75 in each pass, 150 in all.
  const VnniWeights w{quad_coef(29, 75, 77, 0), quad_coef(0, 75, 0, 0)};
  const __m256i zero = _mm256_setzero_si256();
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* s = src + size_t{x} * 4;
    __m256i r = pack_high_bytes(weigh_vnni(load8(s), w, zero), weigh_vnni(load8(s + 32), w, zero),
                                weigh_vnni(load8(s + 64), w, zero), weigh_vnni(load8(s + 96), w, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), r);
  }
  convert_row_luma_scalar(src + size_t{x} * 4, y + x, width - x);
}

DROVANE_VNNI void chroma_row_vnni(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t half_width) {
  // The 128 weights are split 64 + 64 over the two passes.
  const VnniWeights wu{quad_coef(64, -85, -43, 0), quad_coef(64, 0, 0, 0)};
  const VnniWeights wv{quad_coef(-21, -107, 64, 0), quad_coef(0, 0, 64, 0)};
  const __m256i bias = _mm256_set1_epi32(32768);
  uint32_t j = 0;
  for (; j + 32 <= half_width; j += 32) {
    const uint8_t* s = src + size_t{j} * 8;
    __m256i e0 = even_pixels(s), e1 = even_pixels(s + 64), e2 = even_pixels(s + 128), e3 = even_pixels(s + 192);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j),
                        pack_high_bytes(weigh_vnni(e0, wu, bias), weigh_vnni(e1, wu, bias), weigh_vnni(e2, wu, bias),
                                        weigh_vnni(e3, wu, bias)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j),
                        pack_high_bytes(weigh_vnni(e0, wv, bias), weigh_vnni(e1, wv, bias), weigh_vnni(e2, wv, bias),
                                        weigh_vnni(e3, wv, bias)));
  }
  convert_row_chroma_scalar(src + size_t{j} * 8, u + j, v + j, half_width - j);
}

bool cpu_has(ConvertPath p) {
  // Checked once, at the first call; vnni also requires AVX2 because the VNNI kernels use AVX2
  // loads and packs too.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  static const bool vnni = avx2 && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  switch (p) {
    case ConvertPath::Scalar:
      return true;
    case ConvertPath::Avx2:
      return avx2;
    case ConvertPath::Avx512Vnni:
      return vnni;
  }
  return false;
}

}  // namespace
#else
namespace {
bool cpu_has(ConvertPath p) { return p == ConvertPath::Scalar; }
}  // namespace
#endif

namespace {
// -1: automatic; otherwise a forced ConvertPath.
std::atomic<int> g_forced_path{-1};

using LumaRow = void (*)(const uint8_t*, uint8_t*, uint32_t);
using ChromaRow = void (*)(const uint8_t*, uint8_t*, uint8_t*, uint32_t);

LumaRow luma_kernel(ConvertPath p) {
#ifdef DROVANE_X86
  if (p == ConvertPath::Avx512Vnni) return luma_row_vnni;
  if (p == ConvertPath::Avx2) return luma_row_avx2;
#endif
  (void)p;
  return convert_row_luma_scalar;
}

ChromaRow chroma_kernel(ConvertPath p) {
#ifdef DROVANE_X86
  if (p == ConvertPath::Avx512Vnni) return chroma_row_vnni;
  if (p == ConvertPath::Avx2) return chroma_row_avx2;
#endif
  (void)p;
  return convert_row_chroma_scalar;
}
}  // namespace

std::vector<ConvertPath> supported_convert_paths() {
  std::vector<ConvertPath> out;
  // Scalar always passes, so the list is never empty, and the order makes back() the last path it
  // names that the processor has.
  for (auto p : {ConvertPath::Scalar, ConvertPath::Avx2, ConvertPath::Avx512Vnni})
    if (cpu_has(p)) out.push_back(p);
  return out;
}

ConvertPath convert_path() {
  const int forced = g_forced_path.load(std::memory_order_relaxed);
  // A forced path the processor lacks gives scalar, not the automatic choice.
  if (forced >= 0) {
    auto p = static_cast<ConvertPath>(forced);
    return cpu_has(p) ? p : ConvertPath::Scalar;
  }
  return supported_convert_paths().back();
}

void set_convert_path(std::optional<ConvertPath> path) { g_forced_path.store(path ? static_cast<int>(*path) : -1); }

const char* convert_path_name(ConvertPath path) {
  switch (path) {
    case ConvertPath::Scalar:
      return "scalar";
    case ConvertPath::Avx2:
      return "avx2";
    case ConvertPath::Avx512Vnni:
      return "avx512-vnni";
  }
  return "?";
}

bool convert_bgra_band_to_i420(std::span<const uint8_t> src, size_t stride, std::span<uint8_t> y, std::span<uint8_t> u,
                               std::span<uint8_t> v, uint32_t width, size_t band, size_t rows_per_band) {
  if (width == 0) return true;
  const ConvertPath path = convert_path();
  const LumaRow luma_row = luma_kernel(path);
  const ChromaRow chroma_row = chroma_kernel(path);
  const size_t row_bytes = size_t{width} * 4;
  const size_t r0 = band * rows_per_band;
  // Checking r against src.size() / stride first keeps r * stride from overflowing. With size
  // 1000, stride 400 and 400-byte rows, row 2 starts at 800 with 200 bytes left and is refused.
  auto source_row = [&](size_t r) -> const uint8_t* {
    if (stride != 0 && r > (src.size() / stride)) return nullptr;
    const size_t off = r * stride;
    if (off > src.size() || src.size() - off < row_bytes) return nullptr;
    return src.data() + off;
  };

  // The row count comes from the slice length; a trailing partial row is not written.
  const size_t luma_rows = y.size() / width;
  for (size_t k = 0; k < luma_rows; ++k) {
    const uint8_t* s = source_row(r0 + k);
    if (!s) return false;
    luma_row(s, y.data() + k * width, width);
  }

  const uint32_t half = width / 2;
  if (half == 0) return true;
  const size_t chroma_rows = std::min(u.size(), v.size()) / half;
  for (size_t i = 0; i < chroma_rows; ++i) {
    // Chroma row i reads source row r0 + 2i, the top row of its 2x2 blocks; band_split keeps
    // rows_per_band even.
    const uint8_t* s = source_row(r0 + 2 * i);
    if (!s) return false;
    chroma_row(s, u.data() + i * half, v.data() + i * half, half);
  }
  return true;
}

BandSplit band_split(uint32_t width, uint32_t height, int threads) {
  BandSplit b;
  const size_t t = static_cast<size_t>(std::max(threads, 1));
  const size_t c = height / 2;
  if (c == 0 || width < 2) return b;
  // Rc rounds c / t up, so bands can be fewer than threads: height 10 on 4 threads gives c 5, Rc
  // 2, Rl 4 and 3 bands; 1920 x 1080 on 4 gives Rc 135 and 4 bands.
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

bool convert_bgra_to_i420(std::span<const uint8_t> src, size_t stride, uint32_t width, uint32_t height, int threads,
                          std::span<uint8_t> y_plane, std::span<uint8_t> u_plane, std::span<uint8_t> v_plane) {
  const BandSplit split = band_split(width, height, threads);
  if (split.bands == 0) return true;
  const size_t y_slice = split.luma_rows_per_band * width;
  const size_t c_slice = split.chroma_rows_per_band * (width / 2);
  if (y_plane.size() < size_t{width} * height || u_plane.size() < size_t{width / 2} * (height / 2) ||
      v_plane.size() < size_t{width / 2} * (height / 2))
    return false;
  const size_t y_len = size_t{width} * height;
  const size_t c_len = size_t{width / 2} * (height / 2);

  // Bytes, not vector<bool>, whose packed bits would make concurrent writes by neighbouring bands
  // a data race.
  std::vector<char> ok(split.bands, 0);
  auto run_band = [&](size_t b) {
    // The last band gets what remains: height 10 leaves it 2 luma rows and 1 chroma row instead of
    // 4 and 2.
    auto ys = y_plane.subspan(b * y_slice, std::min(y_slice, y_len - b * y_slice));
    auto us = u_plane.subspan(b * c_slice, std::min(c_slice, c_len - b * c_slice));
    auto vs = v_plane.subspan(b * c_slice, std::min(c_slice, c_len - b * c_slice));
    ok[b] = convert_bgra_band_to_i420(src, stride, ys, us, vs, width, b, split.luma_rows_per_band) ? 1 : 0;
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
  // All threads are joined before ok is read and before the captured references go out of scope.
  for (auto& t : workers) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

}  // namespace drovane::codec

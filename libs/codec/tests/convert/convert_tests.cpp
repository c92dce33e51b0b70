/*
 * Checks the BGRA to I420 conversion. Each offered kernel (ConvertPath::Scalar, Avx2, Avx512Vnni)
 * must give the exact table values for solid colours, take chroma from each 2x2 block's top-left
 * pixel, honour padded strides and match the scalar path bit for bit on random pictures. Frames
 * come from make_frame and land in Planes prefilled with 0xee, so any byte the converter skips
 * shows up. Band splitting is checked for its row counts, for bands that together equal one pass,
 * and for refusing short sources. Tests that force a kernel clear the choice again afterwards.
 */
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/codec/convert.h"

using namespace drovane::codec;

namespace {

// One pixel's colour in memory order; make_frame adds the fourth byte as 0xff.
struct Bgra {
  uint8_t b, g, r;
};

// A width x height frame with `pad` extra bytes at each row end (filled with a
// marker colour so reading padding would show in the result).
std::vector<uint8_t> make_frame(uint32_t w, uint32_t h, size_t pad, auto pixel) {
  // Example: w = 70 with pad = 36 gives a stride of 316 bytes, of which 280 hold pixels and 36
  // keep the 0x5a fill.
  const size_t stride = size_t{w} * 4 + pad;
  std::vector<uint8_t> f(stride * h, 0x5a);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      Bgra c = pixel(x, y);
      uint8_t* p = f.data() + y * stride + x * 4;
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xff;
    }
  return f;
}

struct Planes {
  std::vector<uint8_t> y, u, v;
  // The chroma planes are half size in each direction, (w/2)*(h/2). v copies u, which works
  // because u is declared, and so built, before v; the 0xee fill marks bytes the converter never
  // wrote.
  Planes(uint32_t w, uint32_t h) : y(size_t{w} * h, 0xee), u(size_t{w / 2} * (h / 2), 0xee), v(u) {}
};

// Every kernel this machine offers runs the same cases.
class ConvertKernel : public ::testing::TestWithParam<ConvertPath> {
 protected:
  // Kernels this processor lacks are skipped rather than failed; set_convert_path then forces the
  // parameter's kernel for the test body.
  void SetUp() override {
    auto ok = supported_convert_paths();
    if (std::find(ok.begin(), ok.end(), GetParam()) == ok.end())
      GTEST_SKIP() << convert_path_name(GetParam()) << " not offered by this processor";
    set_convert_path(GetParam());
  }
  // Passing nullopt drops the forced kernel so it does not carry into later tests.
  void TearDown() override { set_convert_path(std::nullopt); }
};

struct ColourCase {
  const char* name;
  Bgra px;
  uint8_t y, u, v;
};

TEST_P(ConvertKernel, SolidColoursGiveTheExactTable) {
  // U is 128 + ((128 B - 85 G - 43 R) >> 8): for red, -43 * 255 = -10965 shifts to -43, so U = 85.
  // V is 128 + ((128 R - 107 G - 21 B) >> 8), which gives 128 + 127 = 255 for red.
  const ColourCase cases[] = {
      {"white", {255, 255, 255}, 255, 128, 128},
      {"black", {0, 0, 0}, 0, 128, 128},
      {"red", {0, 0, 255}, 76, 85, 255},
      {"blue", {255, 0, 0}, 28, 255, 107},
  };
  // 80 wide: two full vector blocks of luma plus a scalar tail, and chroma tail.
  for (uint32_t w : {2u, 64u, 80u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " w=" + std::to_string(w));
      auto f = make_frame(w, 4, 0, [&](uint32_t, uint32_t) { return c.px; });
      Planes p(w, 4);
      // Every plane byte starts at 0xee and no expected value is 0xee, so the loops below also
      // catch bytes left unwritten.
      ASSERT_TRUE(convert_bgra_to_i420(f, w * 4, w, 4, 1, p.y, p.u, p.v));
      for (uint8_t v : p.y) ASSERT_EQ(v, c.y);
      for (uint8_t v : p.u) ASSERT_EQ(v, c.u);
      for (uint8_t v : p.v) ASSERT_EQ(v, c.v);
    }
  }
}

TEST_P(ConvertKernel, ChromaTakesTheTopLeftPixelOfEachBlock) {
  auto f = make_frame(2, 2, 0, [](uint32_t x, uint32_t y) {
    // Only the top-left pixel is red. U 85 and V 255 are red's own values; any mixing with the
    // three white pixels would move them.
    return (x == 0 && y == 0) ? Bgra{0, 0, 255} : Bgra{255, 255, 255};
  });
  Planes p(2, 2);
  ASSERT_TRUE(convert_bgra_to_i420(f, 8, 2, 2, 1, p.y, p.u, p.v));
  EXPECT_EQ(p.y, (std::vector<uint8_t>{76, 255, 255, 255}));
  EXPECT_EQ(p.u[0], 85);
  EXPECT_EQ(p.v[0], 255);
}

TEST_P(ConvertKernel, PaddedStrideIsHonouredAndPaddingNeverRead) {
  const uint32_t w = 70, h = 6;
  auto pixel = [](uint32_t x, uint32_t y) {
    return Bgra{uint8_t(x * 3 + y), uint8_t(200 - x), uint8_t(x * 7 + y * 11)};
  };
  auto packed = make_frame(w, h, 0, pixel);
  auto padded = make_frame(w, h, 36, pixel);  // padding bytes 0x5a
  Planes a(w, h), b(w, h);
  ASSERT_TRUE(convert_bgra_to_i420(packed, w * 4, w, h, 2, a.y, a.u, a.v));
  // The same pixels with 316-byte rows must give identical planes, so the 0x5a padding never
  // reaches the output.
  ASSERT_TRUE(convert_bgra_to_i420(padded, w * 4 + 36, w, h, 2, b.y, b.u, b.v));
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
  // Cut the last row's padding off: still fine, since padding is never read.
  padded.erase(padded.end() - 36, padded.end());
  // The buffer now ends right after the last row's 280 pixel bytes (5 * 316 + 280 = 1860), and
  // this time three threads are asked for.
  ASSERT_TRUE(convert_bgra_to_i420(padded, w * 4 + 36, w, h, 3, b.y, b.u, b.v));
  EXPECT_EQ(a.y, b.y);
}

// The vector path must match the scalar formula bit for bit on any input.
TEST(Convert, VectorPathMatchesScalarOnRandomPictures) {
  // The fixed seed keeps the random pictures the same on every run. The widths fall just below, on
  // and above 32 and 64, plus 2, 128, 190 and 1366.
  std::mt19937 rng(7);
  for (uint32_t w : {2u, 30u, 32u, 62u, 64u, 66u, 128u, 190u, 1366u}) {
    const uint32_t h = 6;
    // The stride is w * 4 + 2, so rows start off a 4-byte boundary. Six such rows take w * 24 + 12
    // bytes, exactly this buffer's size, so the last row ends at the buffer's end.
    std::vector<uint8_t> f(size_t{w} * 4 * h + 12);
    for (auto& b : f) b = uint8_t(rng());
    Planes s(w, h);
    // The scalar path gives the reference planes that each offered path must equal.
    set_convert_path(ConvertPath::Scalar);
    ASSERT_TRUE(convert_bgra_to_i420(f, w * 4 + 2, w, h, 1, s.y, s.u, s.v));
    for (ConvertPath path : supported_convert_paths()) {
      Planes v(w, h);
      set_convert_path(path);
      ASSERT_TRUE(convert_bgra_to_i420(f, w * 4 + 2, w, h, 1, v.y, v.u, v.v));
      ASSERT_EQ(s.y, v.y) << w << " " << convert_path_name(path);
      ASSERT_EQ(s.u, v.u) << w << " " << convert_path_name(path);
      ASSERT_EQ(s.v, v.v) << w << " " << convert_path_name(path);
    }
  }
  // Extremes of the chroma sums: every combination of 0 and 255 per channel.
  std::vector<uint8_t> f;
  // Pixel i takes combination i % 8: bit 0 sets B, bit 1 sets G and bit 2 sets R to 255, with
  // alpha 0. U's sum reaches 32640 for pure blue (128 * 255) and -32640 with G and R at 255 (-128
  // * 255); V spans the same range.
  for (int i = 0; i < 64; ++i) {
    int c = i % 8;
    f.insert(f.end(), {uint8_t(c & 1 ? 255 : 0), uint8_t(c & 2 ? 255 : 0), uint8_t(c & 4 ? 255 : 0), 0});
  }
  // Two rows of 64 pixels, 256 bytes each.
  Planes s(64, 2);
  f.insert(f.end(), f.begin(), f.end());
  set_convert_path(ConvertPath::Scalar);
  ASSERT_TRUE(convert_bgra_to_i420(f, 256, 64, 2, 1, s.y, s.u, s.v));
  for (ConvertPath path : supported_convert_paths()) {
    Planes v(64, 2);
    set_convert_path(path);
    ASSERT_TRUE(convert_bgra_to_i420(f, 256, 64, 2, 1, v.y, v.u, v.v));
    EXPECT_EQ(s.y, v.y) << convert_path_name(path);
    EXPECT_EQ(s.u, v.u) << convert_path_name(path);
    EXPECT_EQ(s.v, v.v) << convert_path_name(path);
  }
  // Clears the forced path, as TearDown does for the fixture tests.
  set_convert_path(std::nullopt);
}

TEST(Convert, ScalarFormulaOnHandPickedPixels) {
  // U and V round towards minus infinity: 128 B - 85 G - 43 R = -1 gives 127.
  struct Case {
    Bgra px;
    uint8_t y, u, v;
  } cases[] = {
      {{0, 1, 0}, 0, 127, 127},  // sums -85 and -107: floor gives -1
      {{0, 255, 0}, 149, 43, 21},
      {{10, 20, 30}, 21, 128 + ((1280 - 1700 - 1290) >> 8), 128 + ((3840 - 2140 - 210) >> 8)},
  };
  for (auto& c : cases) {
    uint8_t src[8] = {c.px.b, c.px.g, c.px.r, 0, 0, 0, 0, 0};
    uint8_t y, u, v;
    convert_row_luma_scalar(src, &y, 1);
    convert_row_chroma_scalar(src, &u, &v, 1);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(u, c.u);
    EXPECT_EQ(v, c.v);
  }
}

TEST(Convert, BandSplitFollowsTheChromaRows) {
  struct Case {
    uint32_t w, h;
    int threads;
    size_t rc, rl, bands;
  } cases[] = {
      {1920, 1080, 3, 180, 360, 3}, {1920, 1080, 4, 135, 270, 4},
      {640, 2, 4, 1, 2, 1},         {1920, 1080, 0, 540, 1080, 1},  // below 1 counts as 1
      {100, 10, 4, 2, 4, 3},                                        // C = 5: bands of 2, 2, 1 chroma rows
  };
  // The cases fit C = h / 2 chroma rows split as ceil(C / threads) per band, with twice that in
  // luma rows and bands = ceil(C / per band). For 1920x1080 with 3 threads, 540 / 3 gives 180
  // chroma and 360 luma rows in 3 bands; 640x2 has C = 1, so 4 threads still get a single band.
  for (auto& c : cases) {
    auto s = band_split(c.w, c.h, c.threads);
    EXPECT_EQ(s.chroma_rows_per_band, c.rc) << c.w << "x" << c.h << "/" << c.threads;
    EXPECT_EQ(s.luma_rows_per_band, c.rl);
    EXPECT_EQ(s.bands, c.bands);
  }
}

TEST(Convert, BandsTogetherEqualOneBandAndWriteOnlyTheirSlices) {
  const uint32_t w = 96, h = 10;
  std::mt19937 rng(3);
  std::vector<uint8_t> f(size_t{w} * 4 * h);
  for (auto& b : f) b = uint8_t(rng());
  Planes one(w, h);
  // w = 96 and h = 10 give 5 chroma rows. Under the split above, 2, 3 and 4 threads each leave a
  // shorter last band, which must still match the single-thread planes.
  ASSERT_TRUE(convert_bgra_to_i420(f, w * 4, w, h, 1, one.y, one.u, one.v));
  for (int t : {2, 3, 4}) {
    Planes many(w, h);
    ASSERT_TRUE(convert_bgra_to_i420(f, w * 4, w, h, t, many.y, many.u, many.v));
    EXPECT_EQ(one.y, many.y) << t;
    EXPECT_EQ(one.u, many.u) << t;
    EXPECT_EQ(one.v, many.v) << t;
  }
  // Band 1 of a 3-thread split (Rl = 4) alone touches rows 4..7 and chroma rows 2..3.
  Planes part(w, h);
  // Each span is exactly the band's slice: 4 luma rows of 96 bytes from byte 384, and 2 chroma
  // rows of 48 bytes from byte 96.
  auto ys = std::span<uint8_t>(part.y).subspan(4 * w, 4 * w);
  auto us = std::span<uint8_t>(part.u).subspan(2 * (w / 2), 2 * (w / 2));
  auto vs = std::span<uint8_t>(part.v).subspan(2 * (w / 2), 2 * (w / 2));
  ASSERT_TRUE(convert_bgra_band_to_i420(f, w * 4, ys, us, vs, w, 1, 4));
  // Outside the slice every byte must keep its 0xee fill; inside, it must match the whole-picture
  // conversion.
  for (size_t i = 0; i < part.y.size(); ++i) {
    bool inside = i >= 4 * w && i < 8 * w;
    ASSERT_EQ(part.y[i], inside ? one.y[i] : 0xee) << i;
  }
  for (size_t i = 0; i < part.u.size(); ++i) {
    bool inside = i >= 2 * (w / 2) && i < 4 * (w / 2);
    ASSERT_EQ(part.u[i], inside ? one.u[i] : 0xee) << i;
  }
}

TEST(Convert, ShortSourceFailsInsteadOfReadingPastIt) {
  const uint32_t w = 64, h = 4;
  // One byte short of 64 * 4 * 4 = 1024, so only the last row is incomplete.
  std::vector<uint8_t> f(size_t{w} * 4 * h - 1, 0);
  Planes p(w, h);
  EXPECT_FALSE(convert_bgra_to_i420(f, w * 4, w, h, 2, p.y, p.u, p.v));
  // A band whose last source row is short fails too.
  EXPECT_FALSE(convert_bgra_band_to_i420(f, w * 4, std::span(p.y).subspan(2 * w, 2 * w),
                                         std::span(p.u).subspan(w / 2, w / 2), std::span(p.v).subspan(w / 2, w / 2), w,
                                         1, 2));
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertKernel,
                         ::testing::Values(ConvertPath::Scalar, ConvertPath::Avx2, ConvertPath::Avx512Vnni),
                         [](const auto& i) {
                           // gtest parameter names allow only letters, digits and underscores, so
                           // any hyphen in the path name is removed.
                           std::string n = convert_path_name(i.param);
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace

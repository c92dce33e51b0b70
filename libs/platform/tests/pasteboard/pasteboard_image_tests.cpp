// The X11 pasteboard's image formats: TIFF both ways, PNG and JPEG in.
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "x11/pasteboard_image.h"

namespace drovane::platform::x11 {
namespace {

PasteboardImage random_image(uint32_t w, uint32_t h) {
  PasteboardImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(w * 31 + h);
  for (auto& b : img.rgba) b = static_cast<uint8_t>(rng());
  return img;
}

TEST(PasteboardTiff, RoundTripIsExactIncludingUnassociatedAlpha) {
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 7u}, {640u, 480u}}) {
    auto img = random_image(w, h);
    auto tiff = encode_tiff_rgba(img);
    ASSERT_TRUE(tiff.has_value());
    ASSERT_GE(tiff->size(), 8u);
    EXPECT_TRUE(std::memcmp(tiff->data(), "II*\0", 4) == 0 || std::memcmp(tiff->data(), "MM\0*", 4) == 0);
    auto back = decode_tiff_rgba(*tiff);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, img);
  }
}

TEST(PasteboardTiff, InconsistentImagesAreNotEncoded) {
  EXPECT_FALSE(encode_tiff_rgba({2, 2, std::vector<uint8_t>(15)}).has_value());
  EXPECT_FALSE(encode_tiff_rgba({0, 0, {}}).has_value());
}

TEST(PasteboardTiff, GarbageAndTruncatedDataGiveNothing) {
  std::vector<uint8_t> junk(1000, 0x5a);
  EXPECT_FALSE(decode_tiff_rgba(junk).has_value());
  EXPECT_FALSE(decode_tiff_rgba({}).has_value());
  auto tiff = *encode_tiff_rgba(random_image(64, 64));
  for (size_t cut : {size_t{4}, size_t{8}, size_t{100}}) {
    std::vector<uint8_t> part(tiff.begin(), tiff.begin() + cut);
    EXPECT_FALSE(decode_tiff_rgba(part).has_value()) << cut;
  }
}

std::vector<uint8_t> png_of(const PasteboardImage& img, uint32_t format) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = img.width;
  png.height = img.height;
  png.format = format;
  std::vector<uint8_t> pixels;
  size_t channels = PNG_IMAGE_PIXEL_CHANNELS(format);
  for (size_t i = 0; i < img.rgba.size(); i += 4) pixels.insert(pixels.end(), &img.rgba[i], &img.rgba[i] + channels);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(PasteboardPng, DecodesToTheSameRgba) {
  // With alpha: exact, not premultiplied.
  auto img = random_image(33, 17);
  auto back = decode_png_rgba(png_of(img, PNG_FORMAT_RGBA));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, img);

  // Without alpha: opaque.
  auto rgb = decode_png_rgba(png_of(img, PNG_FORMAT_RGB));
  ASSERT_TRUE(rgb.has_value());
  ASSERT_EQ(rgb->rgba.size(), img.rgba.size());
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    ASSERT_EQ(0, std::memcmp(&rgb->rgba[i], &img.rgba[i], 3)) << i;
    ASSERT_EQ(rgb->rgba[i + 3], 255) << i;
  }
}

TEST(PasteboardPng, GarbageTruncatedAndOversizedGiveNothing) {
  EXPECT_FALSE(decode_png_rgba({}).has_value());
  EXPECT_FALSE(decode_png_rgba(std::vector<uint8_t>(1000, 0x5a)).has_value());
  auto png = png_of(random_image(64, 64), PNG_FORMAT_RGBA);
  for (size_t cut : {size_t{8}, size_t{30}, png.size() / 2, png.size() - 13}) {
    std::vector<uint8_t> part(png.begin(), png.begin() + cut);
    EXPECT_FALSE(decode_png_rgba(part).has_value()) << cut;
  }
  // A header that claims 100000 x 100000 pixels (40 GB of RGBA) is refused
  // before any pixel buffer is made.
  auto big = png;
  for (int at : {16, 20}) {
    big[at] = 0x00;
    big[at + 1] = 0x01;
    big[at + 2] = 0x86;
    big[at + 3] = 0xA0;
  }
  uint32_t crc = crc32_of(&big[12], 17);
  for (int k = 0; k < 4; ++k) big[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  EXPECT_FALSE(decode_png_rgba(big).has_value());
}

TEST(PasteboardJpeg, DecodesToRgbaCloseToTheSource) {
  const int w = 32, h = 16;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(y * w + x) * 3];
      p[0] = 200;
      p[1] = 100;
      p[2] = 50;
    }
  tjhandle t = tjInitCompress();
  ASSERT_NE(t, nullptr);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(t, rgb.data(), w, w * 3, h, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0), 0);
  std::vector<uint8_t> data(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(t);

  auto img = decode_jpeg_rgba(data);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 16u);
  ASSERT_EQ(img->rgba.size(), 32u * 16 * 4);
  for (size_t i = 0; i < img->rgba.size(); i += 4) {
    EXPECT_NEAR(img->rgba[i], 200, 4);
    EXPECT_NEAR(img->rgba[i + 1], 100, 4);
    EXPECT_NEAR(img->rgba[i + 2], 50, 4);
    EXPECT_EQ(img->rgba[i + 3], 255);
  }
  EXPECT_FALSE(decode_jpeg_rgba(std::vector<uint8_t>(data.begin(), data.begin() + 20)).has_value());
}

}  // namespace
}  // namespace drovane::platform::x11

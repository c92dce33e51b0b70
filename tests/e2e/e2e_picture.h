#pragma once
// The known picture the end-to-end tests put on the X screen, and reading
// back what the agent decoded.
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "drovane/testing/x_probe.h"

namespace drovane::testing::e2e {

// Screen 1280x800 (the with-xvfb default); the app's window sits in the
// middle, so the corners show the backdrop's quadrants.
inline constexpr int kScreenW = 1280, kScreenH = 800;
inline constexpr uint32_t kQuadrant[4] = {0xD02020, 0x20B040, 0x2040D0, 0xE0C020};  // TL, TR, BL, BR

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

inline std::optional<Picture> read_png(const std::filesystem::path& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
  img.format = PNG_FORMAT_RGB;
  Picture p;
  p.width = int(img.width);
  p.height = int(img.height);
  p.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) return std::nullopt;
  return p;
}

inline bool near(Rgb a, uint32_t want, int tol = 40) {
  Rgb b = Rgb::hex(want);
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// A backdrop window over the whole screen in four coloured quadrants.
inline unsigned long paint_quadrants(XDriver& x) {
  const unsigned long backdrop = x.make_backdrop(0, 0, kScreenW, kScreenH, kQuadrant[0]);
  x.fill(backdrop, kScreenW / 2, 0, kScreenW / 2, kScreenH / 2, kQuadrant[1]);
  x.fill(backdrop, 0, kScreenH / 2, kScreenW / 2, kScreenH / 2, kQuadrant[2]);
  x.fill(backdrop, kScreenW / 2, kScreenH / 2, kScreenW / 2, kScreenH / 2, kQuadrant[3]);
  return backdrop;
}

}  // namespace drovane::testing::e2e

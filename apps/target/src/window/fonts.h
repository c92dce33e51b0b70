#pragma once
// The window's fonts: the shared Korean face loader at every size this
// window uses, with the window's fixed texts baked in from the start.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "drovane/window_kit/glyph_fonts.h"
#include "window/screens.h"

namespace drovane::target {

// Where a Korean face is looked for, in order: the macOS system fonts first,
// then Debian's NanumGothic (fonts-nanum).
inline const std::vector<std::filesystem::path>& korean_font_candidates() {
  return window_kit::korean_font_candidates();
}

// Text from outside is announced with want() before a frame shows it; bake()
// then adds the characters the face has and the atlas lacks (see
// window_kit::GlyphFonts).
class WindowFonts : public FontSource, public GlyphDemand {
 public:
  // Without a readable Korean face the toolkit's built-in font is used at
  // every size, and nothing is ever added; that is logged unless `quiet`
  // (the caller then logs it with log_missing_face(), in its own order).
  // Needs no GPU: the window bakes the fonts while the driver loads.
  void load(const std::vector<std::filesystem::path>& candidates, bool quiet = false);
  void log_missing_face() const;
  ImFont* font(int size) const override { return fonts_.font(static_cast<float>(size)); }
  uint64_t generation() const override { return fonts_.generation(); }
  bool has_korean() const { return fonts_.has_korean(); }

  void want(int size, std::string_view text) override { fonts_.want(static_cast<float>(size), text); }
  // Rebuilds the atlas when something new was wanted since the last bake;
  // true when it did (the renderer must then take the new texture).
  bool bake() { return fonts_.bake(); }
  // Characters wanted at a size so far (the atlas holds those the face has).
  size_t wanted_count(int size) const { return fonts_.wanted_count(static_cast<float>(size)); }

 private:
  window_kit::GlyphFonts fonts_;
};

}  // namespace drovane::target

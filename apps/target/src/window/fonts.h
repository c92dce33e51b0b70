#pragma once
// The window's fonts: a Korean face from the system, baked once per font size.
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "window/screens.h"

namespace drovane::target {

// Where a Korean face is looked for, in order: the macOS system fonts first,
// then Debian's NanumGothic (fonts-nanum).
const std::vector<std::filesystem::path>& korean_font_candidates();

class WindowFonts : public FontSource {
 public:
  // Adds every size to the toolkit's atlas. The whole Hangul set is baked only
  // for the sizes that show outside text (chat, notices, status, agent names);
  // the others get the glyphs of the window's fixed texts. Without a readable
  // Korean face the toolkit's built-in font is used at every size.
  void load(const std::vector<std::filesystem::path>& candidates);
  ImFont* font(int size) const override;
  bool has_korean() const { return korean_; }

 private:
  std::map<int, ImFont*> by_size_;
  std::vector<unsigned char> data_;  // the face's bytes; the atlas points into them
  bool korean_ = false;
};

}  // namespace drovane::target

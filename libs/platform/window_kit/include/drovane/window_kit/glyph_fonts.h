#pragma once
// A window's fonts: a Korean face from the system at every size the window
// uses, in one toolkit atlas that holds only the glyphs the window has shown.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct ImFont;

namespace drovane::window_kit {

// Where a Korean face is looked for, in order: the macOS system fonts first,
// then Debian's NanumGothic (fonts-nanum).
const std::vector<std::filesystem::path>& korean_font_candidates();

// The sizes a window draws text in (pixels), and the texts it draws at
// every size. The default size becomes the toolkit's default font.
struct FontPlan {
  float default_size = 14;
  std::vector<float> sizes;  // besides the default size
  std::vector<std::string_view> fixed_texts;
};

// Every size starts with printable ASCII and the glyphs of the window's fixed
// texts, which keeps the first atlas small and quick to bake. Text from
// outside is announced with want() before a frame shows it; bake() then adds
// the characters the face has and the atlas lacks, rebuilding the atlas
// between two frames. A character the face does not have is asked for once
// and then drawn as the toolkit's replacement glyph.
class GlyphFonts {
 public:
  // Needs the toolkit context (the current one) but no GPU. Without a
  // readable face the toolkit's built-in font is used at every size, and
  // nothing is ever added.
  void load(const std::vector<std::filesystem::path>& candidates, const FontPlan& plan);
  bool has_korean() const { return korean_; }
  // The font of a size the plan named; the default font otherwise.
  ImFont* font(float size) const;
  // Changes whenever the fonts' glyphs (and so their advances) change.
  uint64_t generation() const { return generation_; }

  void want(float size, std::string_view text);
  // Rebuilds the atlas when something new was wanted since the last bake;
  // true when it did (the renderer must then take the new texture).
  bool bake();
  // Characters wanted at a size so far (the atlas holds those the face has).
  size_t wanted_count(float size) const;

 private:
  struct Face {
    ImFont* font = nullptr;
    int config = -1;               // its entry in the atlas's font configurations
    std::vector<uint64_t> wanted;  // one bit per 16-bit character
    size_t wanted_count = 0;
    std::unique_ptr<uint16_t[]> ranges;  // the toolkit's 16-bit ranges the atlas was last built from
    bool grew = false;
  };
  static void set_ranges(Face& face);
  static bool want_char(Face& face, uint32_t c);

  // The face file mapped read-only: only the pages of the glyphs baked so far
  // are ever read in, where a copy would hold the whole file.
  struct MappedFile {
    const unsigned char* data = nullptr;
    size_t size = 0;
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    ~MappedFile();
  };
  static std::optional<MappedFile> map_face(const std::filesystem::path& p);

  std::map<float, Face> faces_;
  MappedFile data_;  // the face's bytes; the atlas points into them
  bool korean_ = false;
  uint64_t generation_ = 0;
};

}  // namespace drovane::window_kit

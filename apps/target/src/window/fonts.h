#pragma once
// The window's fonts: a Korean face from the system at every size the window
// uses, in one atlas that holds only the glyphs the window has shown.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "window/screens.h"

namespace drovane::target {

// Where a Korean face is looked for, in order: the macOS system fonts first,
// then Debian's NanumGothic (fonts-nanum).
const std::vector<std::filesystem::path>& korean_font_candidates();

// Every size starts with printable ASCII and the glyphs of the window's fixed
// texts, which keeps the first atlas small and quick to bake. Text from
// outside is announced with want() before a frame shows it; bake() then adds
// the characters the face has and the atlas lacks, rebuilding the atlas
// between two frames. A character the face does not have is asked for once
// and then drawn as the toolkit's replacement glyph.
class WindowFonts : public FontSource, public GlyphDemand {
 public:
  // Without a readable Korean face the toolkit's built-in font is used at
  // every size, and nothing is ever added; that is logged unless `quiet`
  // (the caller then logs it with log_missing_face(), in its own order).
  // Needs no GPU: the window bakes the fonts while the driver loads.
  void load(const std::vector<std::filesystem::path>& candidates, bool quiet = false);
  void log_missing_face() const;
  ImFont* font(int size) const override;
  uint64_t generation() const override { return generation_; }
  bool has_korean() const { return korean_; }

  void want(int size, std::string_view text) override;
  // Rebuilds the atlas when something new was wanted since the last bake;
  // true when it did (the renderer must then take the new texture).
  bool bake();
  // Characters wanted at a size so far (the atlas holds those the face has).
  size_t wanted_count(int size) const;

 private:
  struct Face {
    ImFont* font = nullptr;
    int config = -1;                    // its entry in the atlas's font configurations
    std::vector<uint64_t> wanted;       // one bit per 16-bit character
    size_t wanted_count = 0;
    std::unique_ptr<uint16_t[]> ranges;  // the toolkit's 16-bit ranges the atlas was last built from
    bool grew = false;
  };
  static void set_ranges(Face& face);
  bool want_char(Face& face, uint32_t c);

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

  std::map<int, Face> faces_;
  MappedFile data_;  // the face's bytes; the atlas points into them
  bool korean_ = false;
  uint64_t generation_ = 0;
};

}  // namespace drovane::target

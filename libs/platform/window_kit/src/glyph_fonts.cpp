#include "drovane/window_kit/glyph_fonts.h"

#include <fcntl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace drovane::window_kit {

const std::vector<std::filesystem::path>& korean_font_candidates() {
  static const std::vector<std::filesystem::path> paths = {
      "/System/Library/Fonts/AppleSDGothicNeo.ttc",
      "/System/Library/Fonts/Supplemental/AppleGothic.ttf",
      "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
  };
  return paths;
}

namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;

}  // namespace

GlyphFonts::MappedFile::MappedFile(MappedFile&& o) noexcept
    : data(std::exchange(o.data, nullptr)), size(std::exchange(o.size, 0)) {}

GlyphFonts::MappedFile& GlyphFonts::MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data) ::munmap(const_cast<unsigned char*>(data), size);
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
  }
  return *this;
}

GlyphFonts::MappedFile::~MappedFile() {
  if (data) ::munmap(const_cast<unsigned char*>(data), size);
}

std::optional<GlyphFonts::MappedFile> GlyphFonts::map_face(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A regular file of a face's size, not anything else.
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 12 && st.st_size <= (64 << 20);
  void* m = usable ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (m == MAP_FAILED) return std::nullopt;
  MappedFile f;
  f.data = static_cast<const unsigned char*>(m);
  f.size = static_cast<size_t>(st.st_size);
  return f;
}

bool GlyphFonts::want_char(Face& face, uint32_t c) {
  if (c > 0xFFFF) return false;  // the toolkit keeps 16-bit characters only
  uint64_t& word = face.wanted[c >> 6];
  const uint64_t bit = uint64_t{1} << (c & 63);
  if (word & bit) return false;
  word |= bit;
  ++face.wanted_count;
  face.grew = true;
  return true;
}

// The wanted characters as the toolkit's list of inclusive ranges, 0-ended.
void GlyphFonts::set_ranges(Face& face) {
  static_assert(sizeof(ImWchar) == sizeof(uint16_t), "the toolkit is built with 16-bit characters");
  std::vector<ImWchar> out;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (!(face.wanted[c >> 6] & (uint64_t{1} << (c & 63)))) {
      if ((c & 63) == 0 && face.wanted[c >> 6] == 0) c += 63;  // a whole empty word
      continue;
    }
    uint32_t last = c;
    while (last < 0xFFFF && (face.wanted[(last + 1) >> 6] & (uint64_t{1} << ((last + 1) & 63)))) ++last;
    out.push_back(static_cast<ImWchar>(c));
    out.push_back(static_cast<ImWchar>(last));
    c = last;
  }
  out.push_back(0);
  face.ranges = std::make_unique<uint16_t[]>(out.size());
  std::copy(out.begin(), out.end(), face.ranges.get());
}

void GlyphFonts::load(const std::vector<std::filesystem::path>& candidates, const FontPlan& plan) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  faces_.clear();
  ++generation_;
  korean_ = false;
  for (const auto& p : candidates) {
    if (auto mapped = map_face(p)) {
      data_ = std::move(*mapped);
      korean_ = true;
      break;
    }
  }

  // Rows of the atlas grow as needed instead of doubling; the windows draw
  // neither a software cursor nor textured lines.
  io.Fonts->Flags |=
      ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoBakedLines;
  auto add = [&](float size) {
    if (faces_.contains(size)) return;
    Face& face = faces_[size];
    ImFontConfig cfg;
    cfg.SizePixels = size;
    if (!korean_) {
      face.font = io.Fonts->AddFontDefault(&cfg);
      return;
    }
    face.wanted.assign(0x10000 / 64, 0);
    for (uint32_t c = 0x20; c < 0x7F; ++c) want_char(face, c);
    want_char(face, kReplacementChar);
    for (auto t : plan.fixed_texts) want(size, t);
    set_ranges(face);
    face.grew = false;
    // Handed over as the atlas's own, the bytes are taken as they are rather
    // than copied once per size; right after, they are marked ours again so
    // the atlas never frees them. All sizes share the one copy in data_.
    cfg.FontDataOwnedByAtlas = true;
    cfg.FontNo = 0;
    cfg.OversampleH = 1;  // many Hangul glyphs: keep the atlas small
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    std::snprintf(cfg.Name, sizeof cfg.Name, "korean %gpx", static_cast<double>(size));
    // The toolkit takes a writable pointer but only reads the face.
    face.font = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data_.data), static_cast<int>(data_.size),
                                               size, &cfg, face.ranges.get());
    face.config = io.Fonts->ConfigData.Size - 1;
    io.Fonts->ConfigData[face.config].FontDataOwnedByAtlas = false;
  };
  // The default size comes first so it is the toolkit's default font.
  add(plan.default_size);
  for (float s : plan.sizes) add(s);
  io.Fonts->Build();
}

void GlyphFonts::want(float size, std::string_view text) {
  if (!korean_) return;
  auto it = faces_.find(size);
  if (it == faces_.end()) return;
  Face& face = it->second;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Printable ASCII is always there, and control characters have no glyph.
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // As the toolkit reads it: malformed bytes become U+FFFD.
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    want_char(face, c);
    p += n > 0 ? n : 1;
  }
}

bool GlyphFonts::bake() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  bool grew = false;
  for (auto& [size, face] : faces_) {
    if (!face.grew) continue;
    set_ranges(face);
    atlas->ConfigData[face.config].GlyphRanges = face.ranges.get();
    face.grew = false;
    grew = true;
  }
  if (!grew) return false;
  atlas->Build();
  ++generation_;
  return true;
}

size_t GlyphFonts::wanted_count(float size) const {
  auto it = faces_.find(size);
  return it == faces_.end() ? 0 : it->second.wanted_count;
}

ImFont* GlyphFonts::font(float size) const {
  auto it = faces_.find(size);
  if (it != faces_.end()) return it->second.font;
  return ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
}

}  // namespace drovane::window_kit

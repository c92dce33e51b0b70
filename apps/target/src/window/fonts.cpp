#include "window/fonts.h"

#include <fstream>
#include <imgui.h>
#include <iterator>

#include "shell/app_log.h"

namespace drovane::target {

const std::vector<std::filesystem::path>& korean_font_candidates() {
  static const std::vector<std::filesystem::path> paths = {
      "/System/Library/Fonts/AppleSDGothicNeo.ttc",
      "/System/Library/Fonts/Supplemental/AppleGothic.ttf",
      "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
  };
  return paths;
}

namespace {

std::optional<std::vector<unsigned char>> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return std::nullopt;
  if (bytes.size() < 12) return std::nullopt;
  return bytes;
}

// Ranges must outlive the atlas build, so they live for the process.
const ImWchar* full_korean_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1 (with the middle dot)
      0x2000, 0x206F,  // general punctuation
      0x3000, 0x303F,  // CJK punctuation
      0x3131, 0x3163,  // Hangul compatibility jamo
      0xAC00, 0xD7A3,  // Hangul syllables
      0xFFFD, 0xFFFD,  // replacement character
      0,
  };
  return ranges;
}

const ImWchar* fixed_text_ranges() {
  static ImVector<ImWchar> ranges = [] {
    ImFontGlyphRangesBuilder b;
    static const ImWchar ascii[] = {0x0020, 0x007E, 0};
    b.AddRanges(ascii);
    for (auto t : fixed_window_texts()) b.AddText(t.data(), t.data() + t.size());
    ImVector<ImWchar> out;
    b.BuildRanges(&out);
    return out;
  }();
  return ranges.Data;
}

}  // namespace

void WindowFonts::load(const std::vector<std::filesystem::path>& candidates) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  by_size_.clear();
  korean_ = false;
  for (const auto& p : candidates) {
    if (auto bytes = read_file(p)) {
      data_ = std::move(*bytes);
      korean_ = true;
      break;
    }
  }
  if (!korean_) app_debug_log("main", "한글 폰트를 찾지 못함 — 한글이 □로 보일 수 있음");

  auto add = [&](int size, const ImWchar* ranges) {
    ImFontConfig cfg;
    cfg.SizePixels = static_cast<float>(size);
    if (korean_) {
      cfg.FontDataOwnedByAtlas = false;
      cfg.FontNo = 0;
      cfg.OversampleH = 1;  // thousands of Hangul glyphs: keep the atlas small
      cfg.OversampleV = 1;
      cfg.PixelSnapH = true;
      std::snprintf(cfg.Name, sizeof cfg.Name, "korean %dpx", size);
      by_size_[size] = io.Fonts->AddFontFromMemoryTTF(data_.data(), static_cast<int>(data_.size()),
                                                      static_cast<float>(size), &cfg, ranges);
    } else {
      by_size_[size] = io.Fonts->AddFontDefault(&cfg);
    }
  };
  // The 14 px face comes first so it is the toolkit's default font.
  add(14, full_korean_ranges());
  for (int s : FontSizes::kWithOutsideText)
    if (s != 14) add(s, full_korean_ranges());
  for (int s : FontSizes::kFixedTextOnly) add(s, fixed_text_ranges());
  io.Fonts->Build();
}

ImFont* WindowFonts::font(int size) const {
  auto it = by_size_.find(size);
  if (it != by_size_.end()) return it->second;
  return ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
}

}  // namespace drovane::target

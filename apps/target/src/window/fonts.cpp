#include "window/fonts.h"

#include "log/app_log.h"

namespace drovane::target {

void WindowFonts::log_missing_face() const {
  if (!has_korean()) app_debug_log("main", "한글 폰트를 찾지 못함 — 한글이 □로 보일 수 있음");
}

void WindowFonts::load(const std::vector<std::filesystem::path>& candidates, bool quiet) {
  window_kit::FontPlan plan;
  // The 14 px face comes first so it is the toolkit's default font.
  plan.default_size = 14;
  for (int s : FontSizes::kWithOutsideText) plan.sizes.push_back(static_cast<float>(s));
  for (int s : FontSizes::kFixedTextOnly) plan.sizes.push_back(static_cast<float>(s));
  plan.fixed_texts = fixed_window_texts();
  fonts_.load(candidates, plan);
  if (!quiet) log_missing_face();
}

}  // namespace drovane::target

// What outside text costs the window, on the real toolkit and fonts without a
// GPU: wrapping a 70,000-character chat line, a frame whose history holds one
// (its rows cached), and baking the font atlas at start and when new
// characters arrive. Counters give the atlas size in texels (the GPU keeps 4
// bytes a texel; the atlas frees its own copy after the upload).
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include <benchmark/benchmark.h>

#include "window/fonts.h"
#include "window/screens.h"

namespace {

using namespace drovane::target;

struct Context {
  Context() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(380, 640);
    io.DeltaTime = 1.0f / 60.0f;
    apply_window_style();
  }
  ~Context() { ImGui::DestroyContext(); }
};

std::string long_line() {
  std::string s;
  for (int i = 0; i < 7000; ++i) s += "0123456789";
  return s;
}

// Distinct Hangul syllables, n of them, as UTF-8.
std::string syllables(int n) {
  std::string s;
  char buf[5];
  for (int i = 0; i < n; ++i) s += ImTextCharToUtf8(buf, 0xAC00 + static_cast<unsigned>(i) * 5);
  return s;
}

void BM_WrapLongLine(benchmark::State& state) {
  Context ctx;
  WindowFonts fonts;
  fonts.load(korean_font_candidates());
  const ImFont* f = fonts.font(14);
  const std::string text = long_line();
  size_t rows = 0;
  for (auto _ : state) {
    auto r = wrap_text_rows(text, 212, [f](uint32_t c) { return f->GetCharAdvance(static_cast<ImWchar>(c)); });
    rows = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_WrapLongLine)->Unit(benchmark::kMillisecond);

void BM_FrameWithLongLine(benchmark::State& state) {
  Context ctx;
  WindowFonts fonts;
  fonts.load(korean_font_candidates());
  Screen screen = screen::Connected{"local", "127.0.0.1:40000"};
  std::string key, input;
  ChatHistory history = {"상담원: " + long_line(), "나: 네", "상담원: 확인했습니다"};
  ChatView view;
  FrameInput in;
  in.screen = &screen;
  in.key = &key;
  in.chat_history = &history;
  in.chat_input = &input;
  in.chat_view = &view;
  int vertices = 0;
  auto frame = [&] {
    want_shown_glyphs(in, fonts);
    fonts.bake();
    ImGui::NewFrame();
    show_ui(in, fonts);
    ImGui::Render();
    vertices = ImGui::GetDrawData()->TotalVtxCount;
  };
  for (int i = 0; i < 3; ++i) frame();  // rows measured, view settled
  for (auto _ : state) frame();
  state.counters["vertices"] = vertices;
  state.counters["layouts"] = static_cast<double>(view.layouts_made());
}
BENCHMARK(BM_FrameWithLongLine)->Unit(benchmark::kMicrosecond);

void BM_BakeFirstAtlas(benchmark::State& state) {
  Context ctx;
  for (auto _ : state) {
    WindowFonts fonts;
    fonts.load(korean_font_candidates());
  }
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  state.counters["texels"] = atlas->TexWidth * atlas->TexHeight;
}
BENCHMARK(BM_BakeFirstAtlas)->Unit(benchmark::kMillisecond);

// The rebuild when characters arrive, with `range(0)` syllables shown so far.
void BM_BakeAfterNewCharacters(benchmark::State& state) {
  Context ctx;
  WindowFonts fonts;
  fonts.load(korean_font_candidates());
  fonts.want(14, syllables(static_cast<int>(state.range(0))));
  fonts.bake();
  unsigned next = 0xD000;
  char buf[5];
  for (auto _ : state) {
    fonts.want(14, ImTextCharToUtf8(buf, next++));
    fonts.bake();
  }
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  state.counters["texels"] = atlas->TexWidth * atlas->TexHeight;
}
BENCHMARK(BM_BakeAfterNewCharacters)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

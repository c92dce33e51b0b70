// BGRA -> I420 conversion beside libyuv's ARGBToJ420 (full-range BT.601, but it
// averages each 2x2 block and rounds, so it is a speed reference only).
//
//   ConvertBand/w/h/k   our band routine over the whole picture on this thread,
//                       kernel k: 0 scalar, 1 AVX2, 2 AVX-512 VNNI
//   ConvertThreads/w/h/t the encoder's band split with 1-4 band threads (best kernel)
//   Libyuv/ARGBToJ420 the reference
#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "drovane/codec/convert.h"
#if DROVANE_HAVE_LIBYUV
#include <libyuv/convert_from_argb.h>
#endif

namespace {

struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> bgra, y, u, v;
  Picture(uint32_t w_, uint32_t h_)
      : w(w_), h(h_), bgra(size_t{w_} * h_ * 4), y(size_t{w_} * h_), u(size_t{w_ / 2} * (h_ / 2)), v(u) {
    std::mt19937 rng(1);
    for (auto& b : bgra) b = uint8_t(rng());
  }
};

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({2560, 1600})->Unit(benchmark::kMicrosecond);
}

using drovane::codec::ConvertPath;

// One band covering the whole picture, on the benchmark's thread, with the
// kernel given by the third argument (skipped when the processor lacks it).
void BM_ConvertBand(benchmark::State& st) {
  Picture p(uint32_t(st.range(0)), uint32_t(st.range(1)));
  const auto path = static_cast<ConvertPath>(st.range(2));
  auto ok = drovane::codec::supported_convert_paths();
  if (std::find(ok.begin(), ok.end(), path) == ok.end()) {
    st.SkipWithError("kernel not offered by this processor");
    return;
  }
  drovane::codec::set_convert_path(path);
  for (auto _ : st) {
    drovane::codec::convert_bgra_band_to_i420(p.bgra, p.w * 4, p.y, p.u, p.v, p.w, 0, p.h);
    benchmark::ClobberMemory();
  }
  drovane::codec::set_convert_path(std::nullopt);
  st.SetLabel(drovane::codec::convert_path_name(path));
}
BENCHMARK(BM_ConvertBand)
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}})
    ->ArgsProduct({{2560}, {1600}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_ConvertThreads(benchmark::State& st) {
  Picture p(uint32_t(st.range(0)), uint32_t(st.range(1)));
  const int threads = int(st.range(2));
  for (auto _ : st) {
    drovane::codec::convert_bgra_to_i420(p.bgra, p.w * 4, p.w, p.h, threads, p.y, p.u, p.v);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertThreads)
    ->ArgsProduct({{1920}, {1080}, {1, 2, 3, 4}})
    ->ArgsProduct({{2560}, {1600}, {1, 2, 3, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

#if DROVANE_HAVE_LIBYUV
void BM_LibyuvARGBToJ420(benchmark::State& st) {
  Picture p(uint32_t(st.range(0)), uint32_t(st.range(1)));
  for (auto _ : st) {
    libyuv::ARGBToJ420(p.bgra.data(), int(p.w * 4), p.y.data(), int(p.w), p.u.data(), int(p.w / 2), p.v.data(),
                       int(p.w / 2), int(p.w), int(p.h));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvARGBToJ420)->Apply(sizes);
#endif

}  // namespace

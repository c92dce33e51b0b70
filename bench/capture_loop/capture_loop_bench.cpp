// Per-frame cost of the capture-and-encode path at 1920x1080, stage by stage,
// with OpenH264 alone beside it. The loop's own share is
//   CaptureLoop - EncoderAlone   (goal: under 10% of EncoderAlone)
//
//   X11Grab          the X11 capture's grab of the root window (XShm), which
//                    runs on the capture thread, not the loop's; needs DISPLAY
//                    of a 1920x1080 screen, else skipped
//   CaptureHandoff   the frame handler's packed copy into the slot and the
//                    loop's take from it, every row (/0) or the changed ones (/1)
//   Convert          BGRA to I420 with the loop's encoder thread count
//   EncoderAlone     OpenH264 EncodeFrame on ready I420 planes, the loop's
//                    encoder settings
//   EncodeFrame      the encoder step the loop calls: conversion + EncodeFrame
//   CaptureLoop      capture_encode_loop itself, fed by the fake capture on a
//                    virtual clock, 121 pictures per run, timed per encode from
//                    the end of the first to the end of the last (the loop's
//                    hand-off, pacing, conversion, encoding and sink call)
//
// Every stage sees the same pictures: a textured "desktop" with a window that
// moves 16 pixels per frame, so each picture is real work for the encoder.
// The encoder runs at 20 Mbit/s: at the session's 3 Mbit/s its rate control
// skips a varying share of these pictures, which would compare unlike work.
// Wall time suffers from other load on the machine (band and encoder threads
// wait for a processor); the CPU columns count every thread of the process.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "capture/capture_loop.h"
#include "drovane/codec/convert.h"
#include "drovane/codec/h264.h"
#include "drovane/platform/capture_fake.h"
#include "drovane/platform/fake/permissions.h"
#include "drovane/platform/fake/power.h"
#include "session_parts/sinks.h"

namespace {

using namespace drovane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t W = 1920, H = 1080;
constexpr uint32_t kBitrate = 20'000'000;
constexpr uint32_t kFps = 30;
constexpr int kPictures = 8;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int loop_threads() { return target::encoder_thread_count(std::thread::hardware_concurrency()); }

// The pictures every stage works on.
const std::vector<std::vector<uint8_t>>& pictures() {
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<uint8_t> desktop(size_t{W} * H * 4);
    std::mt19937 rng(7);
    // Blocks of "text": light background with dark specks in 8x16 cells.
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        uint8_t* p = &desktop[(size_t{y} * W + x) * 4];
        const bool text_row = (y / 16) % 3 != 2 && (x / 400) % 2 == 0;
        const uint8_t v = text_row && (rng() % 5 == 0) ? 40 : uint8_t(220 + (x + y) % 20);
        p[0] = v, p[1] = v, p[2] = uint8_t(v - 10), p[3] = 255;
      }
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kPictures; ++i) {
      auto pic = desktop;
      const uint32_t left = 300 + uint32_t(i) * 16, top = 200 + uint32_t(i) * 8;
      for (uint32_t y = top; y < top + 400; ++y)
        for (uint32_t x = left; x < left + 600; ++x) {
          uint8_t* p = &pic[(size_t{y} * W + x) * 4];
          p[0] = 160, p[1] = 90, p[2] = uint8_t(30 + (y - top) / 8);
        }
      out.push_back(std::move(pic));
    }
    return out;
  }();
  return all;
}

codec::CapturedFrame frame_of(int i) {
  codec::CapturedFrame f;
  f.pixels = pictures()[size_t(i) % kPictures];
  f.width = W;
  f.height = H;
  f.stride = W * 4;
  return f;
}

void BM_X11Grab(benchmark::State& st) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    st.SkipWithError("no X display (run under Xvfb -screen 0 1920x1080x24)");
    return;
  }
  const int scr = DefaultScreen(d);
  if (!XShmQueryExtension(d) || DisplayWidth(d, scr) != int(W) || DisplayHeight(d, scr) != int(H)) {
    XCloseDisplay(d);
    st.SkipWithError("needs a 1920x1080 screen with MIT-SHM");
    return;
  }
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr, &shm, W, H);
  shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : st) {
    XShmGetImage(d, DefaultRootWindow(d), img, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(img->data[0]);
  }
  XShmDetach(d, &shm);
  XDestroyImage(img);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
}
BENCHMARK(BM_X11Grab)->Unit(benchmark::kMillisecond);

// The rows in which picture i differs from the one before it.
const std::vector<platform::RowSpan>& changed_rows(int i) {
  static const std::vector<std::vector<platform::RowSpan>> all = [] {
    std::vector<std::vector<platform::RowSpan>> out;
    for (int k = 0; k < kPictures; ++k) {
      const auto& a = pictures()[size_t(k)];
      const auto& b = pictures()[size_t(k + kPictures - 1) % kPictures];
      std::vector<platform::RowSpan> rows;
      for (uint32_t y = 0; y < H; ++y) {
        if (std::memcmp(&a[size_t{y} * W * 4], &b[size_t{y} * W * 4], size_t{W} * 4) == 0) continue;
        if (!rows.empty() && rows.back().top + rows.back().rows == y)
          ++rows.back().rows;
        else
          rows.push_back({y, 1});
      }
      out.push_back(std::move(rows));
    }
    return out;
  }();
  return all[size_t(i) % kPictures];
}

// The frame handler's packed copy into the slot and the loop's take from it;
// the pixels go back once done with, as the loop gives them back. Arg 0: the
// samples say nothing of what changed (every row is copied); 1: numbered, with
// the rows that changed (only those are copied into the buffer given back).
void BM_CaptureHandoff(benchmark::State& st) {
  codec::FrameHandlerContext ctx{std::make_shared<codec::LatestFrameSlot>(), 0};
  const bool numbered = st.range(0) != 0;
  (void)changed_rows(0);  // makes the pictures before the clock runs
  int i = 0;
  for (auto _ : st) {
    const auto& px = pictures()[size_t(i) % kPictures];
    platform::CaptureSample s;
    s.status = uint32_t(platform::FrameStatus::Complete);
    s.pixels = platform::PixelBufferView{px.data(), px.size(), W, H, size_t{W} * 4, false};
    if (numbered) {
      s.number = uint64_t(i) + 1;
      if (i > 0) s.changed_rows = changed_rows(i);
    }
    ++i;
    codec::on_capture_frame(ctx, s, platform::OutputType::Screen);
    auto lk = codec::lock_frame_slot(*ctx.slot);
    auto taken = std::move(ctx.slot->frame);
    ctx.slot->frame.reset();
    benchmark::DoNotOptimize(taken);
    codec::give_back_pixels(*ctx.slot, *taken);
  }
}
BENCHMARK(BM_CaptureHandoff)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& st) {
  std::vector<uint8_t> y(size_t{W} * H), u(size_t{W / 2} * (H / 2)), v(u.size());
  int i = 0;
  for (auto _ : st) {
    codec::convert_bgra_to_i420(pictures()[size_t(i++) % kPictures], W * 4, W, H, loop_threads(), y, u, v);
    benchmark::ClobberMemory();
  }
  st.counters["threads"] = loop_threads();
}
BENCHMARK(BM_Convert)->MeasureProcessCPUTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

void BM_EncoderAlone(benchmark::State& st) {
  // The I420 planes of every picture, ready before timing.
  struct Planes {
    std::vector<uint8_t> y, u, v;
  };
  std::vector<Planes> planes(kPictures);
  for (int i = 0; i < kPictures; ++i) {
    auto& p = planes[size_t(i)];
    p.y.resize(size_t{W} * H);
    p.u.resize(size_t{W / 2} * (H / 2));
    p.v.resize(p.u.size());
    codec::convert_bgra_to_i420(pictures()[size_t(i)], W * 4, W, H, 1, p.y, p.u, p.v);
  }
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) {
    st.SkipWithError("no OpenH264 encoder");
    return;
  }
  SEncParamExt prm;
  std::memset(&prm, 0, sizeof prm);
  enc->GetDefaultParams(&prm);
  codec::apply_encoder_settings(prm, codec::EncoderSettings{float(kFps), kBitrate, loop_threads()}, int(W), int(H));
  if (enc->InitializeExt(&prm) != 0) {
    WelsDestroySVCEncoder(enc);
    st.SkipWithError("OpenH264 InitializeExt failed");
    return;
  }
  int trace = 0;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int fmt = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
  size_t bytes = 0, skipped = 0;
  int i = 0;
  for (auto _ : st) {
    auto& p = planes[size_t(i++) % kPictures];
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = int(W);
    pic.iPicHeight = int(H);
    pic.iStride[0] = int(W);
    pic.iStride[1] = pic.iStride[2] = int(W / 2);
    pic.pData[0] = p.y.data();
    pic.pData[1] = p.u.data();
    pic.pData[2] = p.v.data();
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    enc->EncodeFrame(&pic, &info);
    bytes += size_t(std::max(0, info.iFrameSizeInBytes));
    if (info.eFrameType == videoFrameTypeSkip) ++skipped;
  }
  st.counters["skipped_share"] = benchmark::Counter(double(skipped), benchmark::Counter::kAvgIterations);
  st.counters["bytes_per_frame"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
  st.counters["threads"] = loop_threads();
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
}
// The encoder's start (initialisation, first IDR picture) is not per-frame cost.
BENCHMARK(BM_EncoderAlone)->MeasureProcessCPUTime()->MinWarmUpTime(0.5)->MinTime(3.0)->Unit(benchmark::kMillisecond);

void BM_EncodeFrame(benchmark::State& st) {
  auto enc = codec::create_h264_encoder(float(kFps), kBitrate, loop_threads(), W, H);
  if (!enc) {
    st.SkipWithError("no encoder");
    return;
  }
  std::vector<codec::CapturedFrame> frames;
  for (int i = 0; i < kPictures; ++i) frames.push_back(frame_of(i));
  int i = 0;
  for (auto _ : st) {
    auto out = codec::encode_frame(*enc, frames[size_t(i++) % kPictures], false);
    benchmark::DoNotOptimize(out);
  }
}
// The encoder's start (initialisation, first IDR picture) is not per-frame cost.
BENCHMARK(BM_EncodeFrame)->MeasureProcessCPUTime()->MinWarmUpTime(0.5)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// Virtual time for the loop: a new picture every 1/30 s, delivered when the
// loop waits past its time; no real sleeping. After the last picture the
// capture stops and may not be opened again, which ends the loop.
class FeedClock final : public target::LoopClock {
 public:
  FeedClock(platform::FakeCaptureBackend& backend, int frames) : backend_(backend), left_(frames) {}
  std::chrono::nanoseconds now() override { return t_; }
  uint64_t monotonic_ms() override { return uint64_t(t_.count() / 1'000'000); }
  void sleep_for(std::chrono::milliseconds d) override { t_ += d; }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable&, std::chrono::nanoseconds deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return;
    if (next_ > deadline) {
      t_ = deadline;
      return;
    }
    t_ = next_;
    next_ += std::chrono::nanoseconds(33'334'000);
    lk.unlock();
    if (left_-- > 0) {
      const auto& px = pictures()[size_t(sent_++) % kPictures];
      platform::CaptureSample s;
      s.status = uint32_t(platform::FrameStatus::Complete);
      s.pixels = platform::PixelBufferView{px.data(), px.size(), W, H, size_t{W} * 4, false};
      backend_.push_sample(s);
    } else {
      backend_.fail_content("end");
      backend_.fire_reconfiguration(1, 0);
    }
    lk.lock();
  }

 private:
  platform::FakeCaptureBackend& backend_;
  int left_;
  int sent_ = 0;
  std::chrono::nanoseconds t_{std::chrono::seconds(100)};
  std::chrono::nanoseconds next_{std::chrono::seconds(100) + std::chrono::milliseconds(10)};
};

class TimingSink final : public target::VideoSink {
 public:
  void send_frame(uint32_t, std::span<const uint8_t> au, bool, uint32_t) override {
    sent.push_back(Clock::now());
    bytes += au.size();
  }
  void send_parameter_sets(std::span<const uint8_t>) override {}
  size_t queued_bytes() const override { return 0; }
  bool take_keyframe_request() override { return false; }
  uint8_t sink_kind() const override { return 0; }
  std::vector<Clock::time_point> sent;
  size_t bytes = 0;
};

class NullDataSink final : public target::DataSink {
 public:
  void send(protocol::ChannelId, std::span<const uint8_t>) override {}
};

void BM_CaptureLoop(benchmark::State& st) {
  constexpr int kFrames = 121;  // the first (encoder creation, IDR) is not timed
  double frames_timed = 0, frames_sent = 0, bytes = 0, cpu_seconds = 0;
  for (auto _ : st) {
    auto backend = std::make_shared<platform::FakeCaptureBackend>();
    backend->set_displays({{1, W, H}});
    backend->set_main_display(1);
    platform::fake::FakeDisplayPower power;
    platform::fake::FakePermissions permissions;
    FeedClock clock(*backend, kFrames);
    target::CaptureLoopDeps deps;
    deps.capture = backend;
    deps.power = &power;
    deps.permissions = &permissions;
    deps.clock = &clock;
    // Every pushed picture is encoded once (rate control may skip sending
    // it), so the loop is timed per encode, like the encoder alone.
    std::vector<Clock::time_point> encoded;
    std::vector<double> cpu;
    deps.encoder = target::default_encoder_ops();
    deps.encoder.encode = [&encoded, &cpu, real = deps.encoder.encode](codec::SwH264Encoder& enc,
                                                                       const codec::CapturedFrame& f, bool idr) {
      auto out = real(enc, f, idr);
      encoded.push_back(Clock::now());
      cpu.push_back(process_cpu_seconds());
      return out;
    };
    deps.processors = std::thread::hardware_concurrency();
    TimingSink video;
    target::ChatSink chat{std::make_shared<NullDataSink>(), false};
    target::ChatInbox inbox;
    target::SessionControlState control;
    target::InputRoute route;
    target::capture_encode_loop(video, chat, inbox, control, route, false, kBitrate, false, deps);
    if (encoded.size() < 2 || video.sent.empty()) {
      st.SkipWithError("the loop encoded too few pictures");
      return;
    }
    // From the end of the first encode (encoder creation, IDR) to the end of the last.
    const double secs = std::chrono::duration<double>(encoded.back() - encoded.front()).count();
    const double n = double(encoded.size() - 1);
    st.SetIterationTime(secs / n);
    cpu_seconds += cpu.back() - cpu.front();
    frames_timed += n;
    frames_sent += double(video.sent.size());
    bytes += double(video.bytes);
  }
  st.counters["cpu_ms_per_frame"] = 1000.0 * cpu_seconds / std::max(1.0, frames_timed);
  st.counters["encodes_per_run"] = frames_timed / double(st.iterations());
  st.counters["sent_per_run"] = frames_sent / double(st.iterations());
  st.counters["bytes_per_sent"] = bytes / std::max(1.0, frames_sent);
}
BENCHMARK(BM_CaptureLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

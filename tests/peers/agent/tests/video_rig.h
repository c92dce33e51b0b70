#pragma once
// The target's side of the video road in memory: the project's H.264 encoder
// and the real NativeVideoSink over a Noise pair, driven the way the capture
// loop drives them (parameter sets on channel 2 before a key picture whose
// sets changed, frame numbers from 1). Pictures are BGRA frames of solid
// coloured quadrants.
#include <png.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_video.h"
#include "drovane/base/channel.h"
#include "drovane/codec/h264.h"
#include "drovane/testing/noise_pair.h"
#include "native/native_video_sink.h"

namespace drovane::testagent::testing {

inline constexpr uint32_t kW = 320, kH = 240;

// Quadrants in reading order: top-left, top-right, bottom-left, bottom-right.
using Quads = std::array<Rgb, 4>;

inline codec::CapturedFrame quad_frame(const Quads& q, uint32_t w = kW, uint32_t h = kH) {
  codec::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.pixels.resize(size_t(f.stride) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb& c = q[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      uint8_t* p = f.pixels.data() + size_t(y) * f.stride + size_t(x) * 4;
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
    }
  return f;
}

// The Annex-B units of an access unit that are not SPS or PPS.
inline std::vector<uint8_t> strip_parameter_sets(std::span<const uint8_t> au) {
  std::vector<size_t> starts;
  for (size_t n = 0;; ++n) {
    auto p = codec::find_start_code(au, n);
    if (!p) break;
    starts.push_back(*p);
  }
  std::vector<uint8_t> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
    if (begin > 0 && au[begin - 1] == 0) --begin;  // four-byte start code
    const uint8_t type = au[starts[k] + 3] & 31;
    if (type != 7 && type != 8) out.insert(out.end(), au.begin() + begin, au.begin() + end);
  }
  return out;
}

struct TargetVideoRig {
  drovane::testing::NoisePair noise = drovane::testing::make_noise_pair();
  std::shared_ptr<transport::SecureStream> stream = std::make_shared<transport::SecureStream>(noise.target);
  std::shared_ptr<transport::PacketQueue> queue = stream->outgoing().queue;
  std::shared_ptr<std::atomic<uint64_t>> pending = stream->outgoing().pending_bytes;
  target::NativeVideoSink sink{stream};
  std::optional<codec::SwH264Encoder> encoder;
  std::optional<std::vector<uint8_t>> last_sent_sets;
  uint32_t frame_counter = 0;
  // Strip SPS and PPS from key pictures: only channel 2 then carries them.
  bool strip_in_band_sets = false;

  TargetVideoRig() {
    auto e = codec::create_h264_encoder(30.0f, 3'000'000, 1, kW, kH);
    if (!e) throw std::runtime_error("encoder: " + e.error().to_string());
    encoder.emplace(std::move(*e));
  }

  // One round of the capture loop's encode step. Gives whether it was a key picture.
  bool encode(const codec::CapturedFrame& f, bool want_idr = false) {
    auto out = codec::encode_frame(*encoder, f, want_idr);
    if (!out || !*out) throw std::runtime_error("encode gave no picture");
    auto& au = **out;
    if (au.key) {
      const auto& sets = encoder->parameter_sets();
      if (sets && (!last_sent_sets || *last_sent_sets != *sets)) {
        sink.send_parameter_sets(*sets);
        last_sent_sets = *sets;
      }
      if (strip_in_band_sets) au.data = strip_parameter_sets(au.data);
    }
    ++frame_counter;
    sink.send_frame(frame_counter, au.data, au.key, frame_counter * 33);
    return au.key;
  }

  // Skips a frame number, as the sink does when it drops a picture.
  void encode_and_drop(const codec::CapturedFrame& f) {
    auto out = codec::encode_frame(*encoder, f, false);
    if (!out || !*out) throw std::runtime_error("encode gave no picture");
    ++frame_counter;
  }

  // Opened plaintexts (channel byte first) of everything queued so far.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    while (auto p = queue->try_recv()) {
      auto plain = transport::open_sealed(*noise.agent, *p);
      if (!plain) throw std::runtime_error("agent could not open a packet");
      out.push_back(std::move(*plain));
    }
    return out;
  }
};

struct PngImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

inline std::optional<PngImage> read_png(const std::filesystem::path& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
  img.format = PNG_FORMAT_RGB;
  PngImage out;
  out.width = img.width;
  out.height = img.height;
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// H.264 is lossy; solid areas come back within a few steps.
inline bool near(const Rgb& a, const Rgb& b, int tol = 10) {
  return std::abs(int(a.r) - int(b.r)) <= tol && std::abs(int(a.g) - int(b.g)) <= tol &&
         std::abs(int(a.b) - int(b.b)) <= tol;
}

inline std::string rgb_text(const Rgb& c) { return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// A pixel well inside each quadrant.
inline std::array<std::pair<uint32_t, uint32_t>, 4> quad_probes(uint32_t w = kW, uint32_t h = kH) {
  return {{{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}};
}

}  // namespace drovane::testagent::testing

#pragma once
// SwH264Encoder: one OpenH264 instance tuned for screen content, fed with BGRA
// frames converted to I420, returning Annex-B access units. It keeps the SPS
// and PPS of the last key picture that carried them, so every key picture can
// go out with its parameter sets.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <wels/codec_api.h>

#include "drovane/codec/capture.h"
#include "drovane/codec/error.h"

namespace drovane::codec {

struct EncoderSettings {
  float frame_rate = 30.0f;
  uint32_t bitrate = 0;  // as requested; the encoder uses at least 100,000
  int threads = 1;       // 1 to 4
};

// Fills `p` (already cleared and filled by GetDefaultParams) with the screen
// settings for a width x height picture.
void apply_encoder_settings(SEncParamExt& p, const EncoderSettings& s, int width, int height);

struct EncodedFrame {
  std::vector<uint8_t> data;  // Annex-B, start codes kept
  bool key = false;
};

class SwH264Encoder {
 public:
  SwH264Encoder(SwH264Encoder&& o) noexcept;
  SwH264Encoder& operator=(SwH264Encoder&& o) noexcept;
  SwH264Encoder(const SwH264Encoder&) = delete;
  SwH264Encoder& operator=(const SwH264Encoder&) = delete;
  ~SwH264Encoder();

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const EncoderSettings& settings() const { return settings_; }
  bool initialized() const { return initialized_; }
  // The cached SPS and PPS units (start codes included), if any.
  const std::optional<std::vector<uint8_t>>& parameter_sets() const { return param_sets_; }

  // Fixes the picture size (even) and allocates the I420 planes for it.
  void set_picture_size(uint32_t width, uint32_t height);
  // Whether the planes hold a converted picture: the last frame encode_frame took.
  bool holds_picture() const { return holds_picture_; }
  // When encode_frame last finished converting (CLOCK_MONOTONIC ns), stamped
  // only while the frame trace is on; 0 otherwise.
  int64_t converted_at() const { return converted_at_; }

 private:
  SwH264Encoder() = default;
  friend std::expected<SwH264Encoder, CodecError> create_h264_encoder(float, uint32_t, int);
  friend std::expected<std::optional<EncodedFrame>, CodecError> encode_frame(SwH264Encoder&, const CapturedFrame&,
                                                                             bool);
  friend std::expected<std::optional<EncodedFrame>, CodecError> encode_held_picture(SwH264Encoder&, bool);
  friend void destroy_h264_encoder(SwH264Encoder&);
  friend void drop_h264_encoder(SwH264Encoder&);
  friend std::expected<void, CodecError> change_h264_bitrate(SwH264Encoder&, uint32_t);

  ISVCEncoder* enc_ = nullptr;
  bool initialized_ = false;
  uint32_t init_w_ = 0, init_h_ = 0;
  EncoderSettings settings_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> y_, u_, v_;
  bool holds_picture_ = false;
  int64_t converted_at_ = 0;
  std::optional<std::vector<uint8_t>> param_sets_;
};

// Makes the instance (not yet initialised); Init "OpenH264 인코더 생성 실패: {}".
std::expected<SwH264Encoder, CodecError> create_h264_encoder(float frame_rate, uint32_t bitrate, int threads);
// Same, with the picture size set.
std::expected<SwH264Encoder, CodecError> create_h264_encoder(float frame_rate, uint32_t bitrate, int threads,
                                                             uint32_t width, uint32_t height);

// Encodes one frame; nothing when rate control skipped the picture.
std::expected<std::optional<EncodedFrame>, CodecError> encode_frame(SwH264Encoder& enc, const CapturedFrame& frame,
                                                                    bool want_idr);

// Encodes again the picture the planes hold (the last frame encode_frame
// converted) without its BGRA frame, so a caller need not keep a copy of the
// frame for a key-frame request or a picture that rate control skipped.
// Encode error when the planes hold none.
std::expected<std::optional<EncodedFrame>, CodecError> encode_held_picture(SwH264Encoder& enc, bool want_idr);

// Replaces the OpenH264 instance by one at a new bitrate (same frame rate and
// threads); the picture size, planes and cached parameter sets stay. On failure
// the old instance is kept.
std::expected<void, CodecError> change_h264_bitrate(SwH264Encoder& enc, uint32_t bitrate);

// Uninitialize and WelsDestroySVCEncoder on the instance.
void destroy_h264_encoder(SwH264Encoder& enc);
// Frees the rest (planes, cache); the destructor does both.
void drop_h264_encoder(SwH264Encoder& enc);

// Position of the (n+1)-th 00 00 01 (its first zero), or nothing.
std::optional<size_t> find_start_code(std::span<const uint8_t> data, size_t n);
// The positions of every 00 00 01, in order, from one pass over the data (a
// unit walk by find_start_code would go over the data once per unit).
std::vector<size_t> find_start_codes(std::span<const uint8_t> data);

// The SPS and PPS units of an access unit, in order with their start codes.
std::vector<uint8_t> extract_parameter_sets(std::span<const uint8_t> au);

// For a key picture: its SPS and PPS replace the cache; a key picture without
// them gets the cached ones in front.
void update_parameter_set_cache(std::optional<std::vector<uint8_t>>& cache, std::vector<uint8_t>& key_access_unit);

}  // namespace drovane::codec

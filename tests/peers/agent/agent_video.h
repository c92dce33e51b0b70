#pragma once
// The agent viewer's video side of the native road: channel 2 carries the
// parameter sets (SPS and PPS, Annex-B) on their own, channel 0 one encoded
// picture per packet behind a 10-byte header (protocol/video.h). The receiver keeps the latest
// parameter sets, puts them in front of every key picture (the target does not
// repeat them on channel 0), decodes with OpenH264 and keeps the newest picture.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovane/protocol/video.h"

class ISVCDecoder;

namespace drovane::testagent {

using protocol::parse_video_packet;
using protocol::VideoPacket;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One decoded picture as tightly packed I420 planes.
struct I420Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // width*height, and (width/2)*(height/2) rounded up

  // Full-range BT.601, the inverse of the target's converter (which writes
  // full-range luma and chroma and declares so in the SPS).
  Rgb rgb_at(uint32_t x, uint32_t y) const;
  // Packed RGB24, rows of width*3 bytes.
  std::vector<uint8_t> to_rgb() const;
};

Rgb yuv_to_rgb_full_range(uint8_t y, uint8_t u, uint8_t v);

// How many samples (luma and chroma) of two pictures differ by more than
// `tolerance` steps; every sample of the larger one when the sizes differ.
size_t changed_samples(const I420Picture& a, const I420Picture& b, int tolerance);

// Writes 8-bit RGB rows as a PNG file; the error text on failure.
std::expected<void, std::string> write_png_rgb(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                               std::span<const uint8_t> rgb);

class VideoReceiver {
 public:
  VideoReceiver();
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  bool ready() const { return decoder_ != nullptr; }

  // Writes everything handed to the decoder (parameter sets and access
  // units) to this file as an Annex-B stream.
  std::expected<void, std::string> dump_stream_to(const std::filesystem::path& path);

  // Channel 2 payload: replaces the stored parameter sets.
  void on_parameter_sets(std::span<const uint8_t> payload);

  enum class FrameResult {
    Decoded,      // a new picture is in last_picture()
    NoPicture,    // the decoder took the unit without giving a picture
    Skipped,      // not decodable: no key picture yet, or a gap in the numbers
    Malformed,    // shorter than the header
    DecodeError,  // the decoder refused it; pictures resume at the next key picture
  };
  // Channel 0 payload (the bytes after the channel byte).
  FrameResult on_video_packet(std::span<const uint8_t> payload);

  const std::optional<I420Picture>& last_picture() const { return last_; }
  uint64_t decoded() const { return decoded_; }
  uint64_t skipped() const { return skipped_; }
  uint64_t decode_errors() const { return errors_; }
  uint32_t last_frame_number() const { return last_number_; }

 private:
  FrameResult decode(std::span<const uint8_t> annexb);
  void dump(std::span<const uint8_t> bytes);

  ISVCDecoder* decoder_ = nullptr;
  std::vector<uint8_t> parameter_sets_;
  std::optional<I420Picture> last_;
  bool synced_ = false;  // a key picture was decoded and no frame went missing since
  uint32_t last_number_ = 0;
  uint64_t decoded_ = 0, skipped_ = 0, errors_ = 0;
  std::FILE* dump_ = nullptr;
  std::vector<uint8_t> scratch_;
};

}  // namespace drovane::testagent

/*
 * Turns received video packets into I420 pictures with OpenH264, and offers helpers over those
 * pictures. VideoReceiver keeps the newest parameter sets and puts them in front of every key
 * packet. It decodes other packets only while in sync: a gap in frame numbers or a decode error
 * drops sync until a key packet decodes again. Every access unit handed to the decoder is also
 * appended to an optional dump file. Pictures are copied from the decoder's strided planes into
 * tight ones in last_. rgb_at and to_rgb convert them, changed_samples compares two of them, and
 * write_png_rgb saves packed RGB with libpng.
 */
#include "agent_video.h"

#include <png.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <wels/codec_api.h>

namespace drovane::testagent {

namespace {
// The fixed-point sums can land outside 0..255, including below zero, so every channel is clamped.
uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
}  // namespace

// Full range: Y, U and V span 0..255 (no 16..235 footroom), coefficients of
// BT.601 in 16-bit fixed point, rounded to nearest.
Rgb yuv_to_rgb_full_range(uint8_t y, uint8_t u, uint8_t v) {
  // Adding 32768 before the shift rounds to nearest. Example: y=128, u=128, v=255 gives d=0 and
  // e=127. Red is (8388608+11668887+32768)>>16 = 306, clamped to 255. Green is
  // (8388608-5943854+32768)>>16 = 37, and blue is 128.
  const int d = int(u) - 128, e = int(v) - 128;
  const int c = int(y) << 16;
  const int r = (c + 91881 * e + 32768) >> 16;              // 1.402
  const int g = (c - 22554 * d - 46802 * e + 32768) >> 16;  // 0.344136, 0.714136
  const int b = (c + 116130 * d + 32768) >> 16;             // 1.772
  return {clamp8(r), clamp8(g), clamp8(b)};
}

Rgb I420Picture::rgb_at(uint32_t px, uint32_t py) const {
  // Chroma width rounds up for odd widths. With width 5, cw is 3, and pixel (4,3) reads chroma
  // (2,1). px and py are not checked against the picture.
  const uint32_t cw = (width + 1) / 2;
  return yuv_to_rgb_full_range(y[size_t(py) * width + px], u[size_t(py / 2) * cw + px / 2],
                               v[size_t(py / 2) * cw + px / 2]);
}

size_t changed_samples(const I420Picture& a, const I420Picture& b, int tolerance) {
  // Pictures of different sizes count every sample of the larger one as changed. A 4x2 picture has
  // 8+2+2 = 12 samples.
  if (a.width != b.width || a.height != b.height)
    return std::max(a.y.size() + a.u.size() + a.v.size(), b.y.size() + b.u.size() + b.v.size());
  size_t n = 0;
  for (const auto plane : {&I420Picture::y, &I420Picture::u, &I420Picture::v}) {
    const auto& pa = a.*plane;
    const auto& pb = b.*plane;
    // Only a difference above the tolerance counts: with 24, a difference of 24 is ignored and 25
    // counts.
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
      if (std::abs(int(pa[i]) - int(pb[i])) > tolerance) ++n;
  }
  return n;
}

std::vector<uint8_t> I420Picture::to_rgb() const {
  // Packed RGB, three bytes per pixel, rows top to bottom: the layout write_png_rgb expects.
  std::vector<uint8_t> out(size_t(width) * height * 3);
  uint8_t* o = out.data();
  for (uint32_t py = 0; py < height; ++py)
    for (uint32_t px = 0; px < width; ++px) {
      const Rgb c = rgb_at(px, py);
      *o++ = c.r;
      *o++ = c.g;
      *o++ = c.b;
    }
  return out;
}

std::expected<void, std::string> write_png_rgb(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                               std::span<const uint8_t> rgb) {
  // Rejects a zero size and any buffer shorter than width*height*3.
  if (width == 0 || height == 0 || rgb.size() < size_t(width) * height * 3)
    return std::unexpected(std::string("no picture to write"));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(path.string() + ": " + std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng jumps back here on any later encoding error; the structures are destroyed and the file
  // is closed before returning.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return std::unexpected(path.string() + ": PNG encoding failed");
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row is width*3 bytes, 8-bit RGB, not interlaced.
  for (uint32_t row = 0; row < height; ++row) png_write_row(png, rgb.data() + size_t(row) * width * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // A failing close is reported, since buffered bytes are written at close.
  if (std::fclose(f) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  return {};
}

VideoReceiver::VideoReceiver() {
  ISVCDecoder* d = nullptr;
  // On any setup failure decoder_ stays null, and every packet is then counted as skipped.
  if (WelsCreateDecoder(&d) != 0 || !d) return;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.uiTargetDqLayer = UCHAR_MAX;
  // No concealment: a damaged picture must not pass for a good one.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (d->Initialize(&param) != 0) {
    WelsDestroyDecoder(d);
    return;
  }
  decoder_ = d;
}

VideoReceiver::~VideoReceiver() {
  if (decoder_) {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  if (dump_) std::fclose(dump_);
}

std::expected<void, std::string> VideoReceiver::dump_stream_to(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(path.string() + ": " + std::strerror(errno));
  // The new file is opened before the old one is closed, so a failed open keeps the old dump.
  if (dump_) std::fclose(dump_);
  dump_ = f;
  return {};
}

void VideoReceiver::dump(std::span<const uint8_t> bytes) {
  if (!dump_) return;
  std::fwrite(bytes.data(), 1, bytes.size(), dump_);
  // Flushed after each write, so the file holds everything dumped so far even if the process
  // stops.
  std::fflush(dump_);
}

void VideoReceiver::on_parameter_sets(std::span<const uint8_t> payload) {
  // Replaced whole; used only when the next key packet arrives.
  parameter_sets_.assign(payload.begin(), payload.end());
}

VideoReceiver::FrameResult VideoReceiver::on_video_packet(std::span<const uint8_t> payload) {
  auto pkt = parse_video_packet(payload);
  if (!pkt) return FrameResult::Malformed;
  // The number is recorded for every parsed packet, including skipped ones. After 41, a packet
  // numbered 43 is out of sequence, and decoding waits for a key.
  const bool in_sequence = pkt->frame_number == last_number_ + 1;
  last_number_ = pkt->frame_number;
  if (!decoder_) {
    ++skipped_;
    return FrameResult::Skipped;
  }
  if (pkt->key) {
    scratch_.clear();
    scratch_.insert(scratch_.end(), parameter_sets_.begin(), parameter_sets_.end());
    scratch_.insert(scratch_.end(), pkt->access_unit.begin(), pkt->access_unit.end());
    auto r = decode(scratch_);
    // A key that decodes without giving a picture still counts as in sync.
    synced_ = r == FrameResult::Decoded || r == FrameResult::NoPicture;
    return r;
  }
  // A missing number is a picture the target encoded but dropped: every
  // picture after it refers to something we never got, until the next key.
  if (!synced_ || !in_sequence) {
    synced_ = false;
    ++skipped_;
    return FrameResult::Skipped;
  }
  auto r = decode(pkt->access_unit);
  // A decode error drops sync, so later packets are skipped until a key arrives.
  if (r == FrameResult::DecodeError) synced_ = false;
  return r;
}

VideoReceiver::FrameResult VideoReceiver::decode(std::span<const uint8_t> annexb) {
  // Dumped before decoding, so units that fail to decode are in the file too.
  dump(annexb);
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE st = decoder_->DecodeFrameNoDelay(annexb.data(), int(annexb.size()), planes, &info);
  if (st != dsErrorFree) {
    ++errors_;
    return FrameResult::DecodeError;
  }
  // Only a buffer status of 1 with all three planes yields a picture; anything else is NoPicture
  // and leaves sync as it was.
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return FrameResult::NoPicture;
  const auto& sb = info.UsrData.sSystemBuffer;
  if (sb.iWidth <= 0 || sb.iHeight <= 0) return FrameResult::NoPicture;
  I420Picture pic;
  pic.width = uint32_t(sb.iWidth);
  pic.height = uint32_t(sb.iHeight);
  const uint32_t cw = (pic.width + 1) / 2, ch = (pic.height + 1) / 2;
  pic.y.resize(size_t(pic.width) * pic.height);
  pic.u.resize(size_t(cw) * ch);
  pic.v.resize(size_t(cw) * ch);
  for (uint32_t row = 0; row < pic.height; ++row)
    std::memcpy(pic.y.data() + size_t(row) * pic.width, planes[0] + size_t(row) * sb.iStride[0], pic.width);
  for (uint32_t row = 0; row < ch; ++row) {
    std::memcpy(pic.u.data() + size_t(row) * cw, planes[1] + size_t(row) * sb.iStride[1], cw);
    std::memcpy(pic.v.data() + size_t(row) * cw, planes[2] + size_t(row) * sb.iStride[1], cw);
  }
  last_ = std::move(pic);
  ++decoded_;
  return FrameResult::Decoded;
}

}  // namespace drovane::testagent

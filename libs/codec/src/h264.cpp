/*
 * Wraps an OpenH264 encoder for screen content. A SwH264Encoder owns the encoder instance, the
 * I420 planes, the settings and a cached copy of the last SPS/PPS units. encode_frame converts a
 * BGRA capture into those planes and hands off to encode_held_picture. That function initializes
 * OpenH264 on first use and again whenever the picture size differs from the one it was
 * initialized with, then encodes and joins every NAL unit into one Annex B access unit. Key frames
 * that lack parameter sets get the cached ones prepended. A bitrate change swaps in a fresh
 * instance that initializes on the next encode.
 */
#include "drovane/codec/h264.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "drovane/base/frame_trace.h"
#include "drovane/codec/convert.h"

namespace drovane::codec {
namespace {

// Maps OpenH264 result codes to Korean error text for CodecError messages; unlisted codes keep
// their number.
std::string describe_rc(int rc) {
  switch (rc) {
    case cmResultSuccess:
      return "성공";
    case cmInitParaError:
      return "잘못된 초기화 인자(cmInitParaError)";
    case cmUnknownReason:
      return "알 수 없는 오류(cmUnknownReason)";
    case cmMallocMemeError:
      return "메모리 할당 실패(cmMallocMemeError)";
    case cmInitExpected:
      return "초기화되지 않음(cmInitExpected)";
    case cmUnsupportedData:
      return "지원하지 않는 데이터(cmUnsupportedData)";
    default:
      return fmt::format("오류 코드 {}", rc);
  }
}

constexpr uint32_t kMinBitrate = 100'000;

}  // namespace

// Fills OpenH264 extended parameters for one spatial and one temporal layer at width x height,
// rate-controlled to a fixed bitrate. Fields not set here keep whatever p already held, which in
// encode_held_picture is the GetDefaultParams output.
void apply_encoder_settings(SEncParamExt& p, const EncoderSettings& s, int width, int height) {
  // The bitrate is clamped to [100000, INT32_MAX] so it fits the int fields: a request of 50,000
  // becomes 100,000.
  const int bitrate = static_cast<int>(std::min<uint32_t>(std::max(s.bitrate, kMinBitrate), 0x7fffffff));
  const int threads = std::clamp(s.threads, 1, 4);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = s.frame_rate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = width;
  l.iVideoHeight = height;
  l.fFrameRate = s.frame_rate;
  l.iSpatialBitrate = bitrate;
  l.iMaxSpatialBitrate = bitrate;
  if (threads == 1) {
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
  } else {
    // Size-limited slices let OpenH264 spread a picture over its threads.
    l.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    // Each slice, and the NAL size limit, is capped at 16000 bytes.
    l.sSliceArgument.uiSliceSizeConstraint = 16000;
    p.uiMaxNalSize = 16000;
  }
  // Signals full-range colour with primaries, transfer and matrix 6, the same values
  // rewrite_sps_rbsp writes into an SPS.
  l.bVideoSignalTypePresent = true;
  l.bColorDescriptionPresent = true;
  l.bFullRange = true;
  l.uiColorPrimaries = 6;
  l.uiTransferCharacteristics = 6;
  l.uiColorMatrix = 6;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // The key-frame period is five seconds' worth of frames: 30 fps gives 150, and fractional
  // results truncate.
  p.uiIntraPeriod = static_cast<unsigned int>(5.0f * s.frame_rate);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMinQp = 16;
  p.iMaxQp = 30;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
}

// Delegates to move assignment, which takes o's encoder instance and buffers.
SwH264Encoder::SwH264Encoder(SwH264Encoder&& o) noexcept { *this = std::move(o); }

SwH264Encoder& SwH264Encoder::operator=(SwH264Encoder&& o) noexcept {
  if (this == &o) return *this;
  // Releases this object's own OpenH264 instance before taking o's, so that instance is not lost.
  destroy_h264_encoder(*this);
  // exchange leaves o with a null instance, so o's destructor does not release what this object
  // now owns.
  enc_ = std::exchange(o.enc_, nullptr);
  initialized_ = std::exchange(o.initialized_, false);
  init_w_ = o.init_w_;
  init_h_ = o.init_h_;
  settings_ = o.settings_;
  width_ = o.width_;
  height_ = o.height_;
  y_ = std::move(o.y_);
  u_ = std::move(o.u_);
  v_ = std::move(o.v_);
  holds_picture_ = std::exchange(o.holds_picture_, false);
  converted_at_ = o.converted_at_;
  param_sets_ = std::move(o.param_sets_);
  return *this;
}

SwH264Encoder::~SwH264Encoder() {
  destroy_h264_encoder(*this);
  drop_h264_encoder(*this);
}

// Rounds both dimensions down to even because I420 chroma is half size in each direction:
// 1921x1081 becomes 1920x1080 with 960x540 chroma planes. Luma starts at 0 and chroma at 128. Any
// held picture is dropped because the planes were replaced.
void SwH264Encoder::set_picture_size(uint32_t width, uint32_t height) {
  width_ = width & ~1u;
  height_ = height & ~1u;
  y_.assign(size_t{width_} * height_, 0);
  u_.assign(size_t{width_ / 2} * (height_ / 2), 128);
  v_.assign(size_t{width_ / 2} * (height_ / 2), 128);
  holds_picture_ = false;
}

// Creates the OpenH264 instance but does not initialize it; encode_held_picture does that once the
// picture size is known.
std::expected<SwH264Encoder, CodecError> create_h264_encoder(float frame_rate, uint32_t bitrate, int threads) {
  SwH264Encoder e;
  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  // A success code with a null instance is reported as cmUnknownReason. A non-null instance from a
  // failed call is destroyed first.
  if (rc != 0 || raw == nullptr) {
    if (raw) WelsDestroySVCEncoder(raw);
    return std::unexpected(
        CodecError::init(fmt::format("OpenH264 인코더 생성 실패: {}", describe_rc(rc ? rc : cmUnknownReason))));
  }
  e.enc_ = raw;
  e.settings_ = EncoderSettings{frame_rate, bitrate, std::clamp(threads, 1, 4)};
  return e;
}

std::expected<SwH264Encoder, CodecError> create_h264_encoder(float frame_rate, uint32_t bitrate, int threads,
                                                             uint32_t width, uint32_t height) {
  auto e = create_h264_encoder(frame_rate, bitrate, threads);
  if (e) e->set_picture_size(width, height);
  return e;
}

// Does nothing when there is no instance. Otherwise it uninitializes and destroys the instance, so
// encoding fails until a new one is installed.
void destroy_h264_encoder(SwH264Encoder& enc) {
  if (!enc.enc_) return;
  enc.enc_->Uninitialize();
  WelsDestroySVCEncoder(enc.enc_);
  enc.enc_ = nullptr;
  enc.initialized_ = false;
}

// Frees the planes and forgets the cached parameter sets without touching the OpenH264 instance.
void drop_h264_encoder(SwH264Encoder& enc) {
  enc.y_ = {};
  enc.u_ = {};
  enc.v_ = {};
  enc.param_sets_.reset();
}

// OpenH264 is replaced rather than reconfigured. The fresh instance is made first, so on failure
// the old one stays in use. Its instance is taken with exchange, which leaves the temporary's
// destructor nothing to release. The planes and the parameter-set cache carry over, and setting
// initialized_ to false makes the next encode run InitializeExt with the new bitrate.
std::expected<void, CodecError> change_h264_bitrate(SwH264Encoder& enc, uint32_t bitrate) {
  auto fresh = create_h264_encoder(enc.settings_.frame_rate, bitrate, enc.settings_.threads);
  if (!fresh) return std::unexpected(fresh.error());
  destroy_h264_encoder(enc);
  enc.enc_ = std::exchange(fresh->enc_, nullptr);
  enc.initialized_ = false;
  enc.settings_.bitrate = bitrate;
  return {};
}

// Returns the byte offset of the n-th (zero-based) 00 00 01 start code, or nullopt if there are
// fewer. Each match is skipped whole, so in 00 00 01 00 00 01, n=1 finds offset 3.
std::optional<size_t> find_start_code(std::span<const uint8_t> data, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i + 3 <= data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (seen == n) return i;
      ++seen;
      i += 3;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// Returns the offsets of every 00 00 01 in order. A four-byte code 00 00 00 01 is found at its
// second byte, which leaves its leading zero at the end of the previous unit.
std::vector<size_t> find_start_codes(std::span<const uint8_t> data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i);
      i += 3;
    } else {
      ++i;
    }
  }
  return starts;
}

// Copies every SPS and PPS unit, start code included, out of an Annex B access unit in stream
// order; each unit runs up to the next start code or the end.
std::vector<uint8_t> extract_parameter_sets(std::span<const uint8_t> au) {
  std::vector<uint8_t> out;
  const std::vector<size_t> starts = find_start_codes(au);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k];
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
    if (begin + 3 >= end) continue;  // no header byte
    const uint8_t header = au[begin + 3];
    // (header - 7) & 31 is below 2 only for NAL types 7 and 8: header 0x67 gives 0, 0x68 gives 1,
    // and 0x65 gives 30.
    if (static_cast<uint8_t>((header - 7) & 31) < 2) out.insert(out.end(), au.begin() + begin, au.begin() + end);
  }
  return out;
}

// An access unit that carries SPS/PPS replaces the cache. One without them gets the cached units
// prepended, so it can start a decoder by itself. Until a cache exists, au is left unchanged.
void update_parameter_set_cache(std::optional<std::vector<uint8_t>>& cache, std::vector<uint8_t>& au) {
  std::vector<uint8_t> ps = extract_parameter_sets(au);
  if (!ps.empty()) {
    cache = std::move(ps);
  } else if (cache) {
    std::vector<uint8_t> joined = *cache;
    joined.insert(joined.end(), au.begin(), au.end());
    au = std::move(joined);
  }
}

std::expected<std::optional<EncodedFrame>, CodecError> encode_frame(SwH264Encoder& enc, const CapturedFrame& frame,
                                                                    bool want_idr) {
  if (frame.format != PixelFormat::Bgra)
    return std::unexpected(CodecError::encode("SwH264Encoder는 BGRA 입력만 받는다"));
  const uint32_t w = enc.width_, h = enc.height_;
  // Every row but the last needs a full stride, and the last needs only w*4 bytes. For example,
  // 1920x1080 with stride 7680 needs 7680 + 7680*1079 = 8,294,400 bytes. A height of 0 needs none.
  const uint64_t need = h == 0 ? 0 : uint64_t{w} * 4 + uint64_t{frame.stride} * (h - 1);
  if (uint64_t{frame.stride} < uint64_t{w} * 4 || frame.height < h || frame.width < w || frame.pixels.size() < need)
    return std::unexpected(
        CodecError::encode(fmt::format("프레임 크기 불일치: 인코더 {}x{}, 프레임 {}x{} stride {} len {}", w, h,
                                       frame.width, frame.height, frame.stride, frame.pixels.size())));
  if (!enc.enc_) return std::unexpected(CodecError::encode("OpenH264 인스턴스 없음"));

  // Cleared before conversion so that a failed conversion leaves no held picture, and
  // encode_held_picture then refuses to encode partly written planes.
  enc.holds_picture_ = false;
  if (!convert_bgra_to_i420(frame.pixels, frame.stride, w, h, enc.settings_.threads, enc.y_, enc.u_, enc.v_))
    return std::unexpected(CodecError::encode("색 변환 실패"));
  enc.holds_picture_ = true;
  if (base::frame_tracer()) enc.converted_at_ = base::trace_clock_ns();
  return encode_held_picture(enc, want_idr);
}

// Encodes whatever the planes hold, so the same converted picture can be encoded again, for
// example as an IDR when one is requested.
std::expected<std::optional<EncodedFrame>, CodecError> encode_held_picture(SwH264Encoder& enc, bool want_idr) {
  if (!enc.enc_) return std::unexpected(CodecError::encode("OpenH264 인스턴스 없음"));
  if (!enc.holds_picture_) return std::unexpected(CodecError::encode("인코더에 변환된 화면 없음"));
  const uint32_t w = enc.width_, h = enc.height_;

  // Requested before any re-initialization below; its return code is ignored.
  if (want_idr) (void)enc.enc_->ForceIntraFrame(true);

  // InitializeExt runs on first use, after change_h264_bitrate, and after the picture size
  // changes.
  if (!enc.initialized_ || enc.init_w_ != w || enc.init_h_ != h) {
    // These bounds allow either orientation: 3840x2160 and 2160x3840 pass, while 4096x2160 fails
    // on the long side.
    if (std::min(w, h) > 2160 || std::max(w, h) > 3840)
      return std::unexpected(CodecError::encode("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
    if (enc.initialized_) {
      enc.enc_->Uninitialize();
      enc.initialized_ = false;
    }
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    int rc = enc.enc_->GetDefaultParams(&p);
    if (rc != cmResultSuccess)
      return std::unexpected(CodecError::encode(fmt::format("GetDefaultParams: {}", describe_rc(rc))));
    apply_encoder_settings(p, enc.settings_, static_cast<int>(w), static_cast<int>(h));
    rc = enc.enc_->InitializeExt(&p);
    if (rc != cmResultSuccess)
      return std::unexpected(CodecError::encode(fmt::format("InitializeExt: {}", describe_rc(rc))));
    enc.initialized_ = true;
    enc.init_w_ = w;
    enc.init_h_ = h;
    int trace = 0;  // quiet
    rc = enc.enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (rc != cmResultSuccess)
      return std::unexpected(CodecError::encode(fmt::format("SetOption(TRACE_LEVEL): {}", describe_rc(rc))));
    int format = videoFormatI420;
    rc = enc.enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    if (rc != cmResultSuccess)
      return std::unexpected(CodecError::encode(fmt::format("SetOption(DATAFORMAT): {}", describe_rc(rc))));
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  // The strides equal the even picture width because set_picture_size packs the planes with no
  // padding.
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
  pic.pData[0] = enc.y_.data();
  pic.pData[1] = enc.u_.data();
  pic.pData[2] = enc.v_.data();
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.uiTimeStamp = 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  const int rc = enc.enc_->EncodeFrame(&pic, &info);
  if (rc != cmResultSuccess)
    return std::unexpected(CodecError::encode(fmt::format("OpenH264 encode: {}", describe_rc(rc))));

  EncodedFrame out;
  // iLayerNum is clamped to the sLayerInfo bounds. Each layer's NAL lengths are summed, with
  // negative lengths counted as 0, and that many bytes are copied from its buffer, so all layers
  // form one access unit.
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& l = info.sLayerInfo[i];
    size_t len = 0;
    for (int n = 0; n < l.iNalCount; ++n) len += static_cast<size_t>(std::max(l.pNalLengthInByte[n], 0));
    if (len && l.pBsBuf) out.data.insert(out.data.end(), l.pBsBuf, l.pBsBuf + len);
  }
  out.key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  // No output bytes is not an error: the caller gets an empty optional.
  if (out.data.empty()) return std::optional<EncodedFrame>{};

  if (out.key) update_parameter_set_cache(enc.param_sets_, out.data);
  return std::optional<EncodedFrame>{std::move(out)};
}

}  // namespace drovane::codec

/*
 * Checks the OpenH264-based encoder. settings_for shows how apply_encoder_settings fills the
 * library's parameter block, and the start-code search and parameter-set cache are checked on
 * hand-built byte runs. Whole encodes of synthetic moving frames are then written to a temporary
 * folder and run through ffprobe and ffmpeg. The decoded pictures must match convert_bgra_to_i420
 * of the same frames above 35 dB PSNR. Further tests cover slice size limits with four threads,
 * frame and resolution checks, bitrate changes, encoding the held picture again as a key picture,
 * and the error texts.
 */
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "drovane/codec/convert.h"
#include "drovane/codec/h264.h"
#include "drovane/testing/files.h"
#include "drovane/testing/media_tools.h"

using namespace drovane::codec;
namespace mt = drovane::testing::media_tools;

namespace {

// Builds a throwaway OpenH264 encoder only to read its default parameters, then lets
// apply_encoder_settings overwrite them, so the checks see defaults and applied values together.
SEncParamExt settings_for(EncoderSettings s, int w = 640, int h = 360) {
  ISVCEncoder* e = nullptr;
  EXPECT_EQ(WelsCreateSVCEncoder(&e), 0);
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  e->GetDefaultParams(&p);
  WelsDestroySVCEncoder(e);
  apply_encoder_settings(p, s, w, h);
  return p;
}

TEST(EncoderSettings, BitrateFloorIntraPeriodAndSlicing) {
  // The settings are frame rate, bitrate and thread count. A request of 50000 bit/s comes out as
  // 100000, and 150 = 30 fps * 5 gives a key picture every 5 seconds.
  auto p = settings_for({30.0f, 50'000, 1});
  EXPECT_EQ(p.iTargetBitrate, 100'000);
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 100'000);
  EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 100'000);
  EXPECT_EQ(p.uiIntraPeriod, 150u);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
  EXPECT_EQ(p.iMultipleThreadIdc, 1);

  // At 10 fps the intra period is 50, again 5 seconds. With 4 threads the single slice gives way
  // to slices capped at 16000 bytes, the same cap as the largest NAL unit.
  p = settings_for({10.0f, 3'000'000, 4});
  EXPECT_EQ(p.iTargetBitrate, 3'000'000);
  EXPECT_EQ(p.uiIntraPeriod, 50u);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SIZELIMITED_SLICE);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint, 16000u);
  EXPECT_EQ(p.uiMaxNalSize, 16000u);
  EXPECT_EQ(p.iMultipleThreadIdc, 4);

  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  EXPECT_EQ(p.iPicWidth, 640);
  EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 360);
  EXPECT_FLOAT_EQ(p.fMaxFrameRate, 10.0f);
  EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 10.0f);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  EXPECT_TRUE(p.sSpatialLayers[0].bVideoSignalTypePresent);
  EXPECT_TRUE(p.sSpatialLayers[0].bColorDescriptionPresent);
  EXPECT_TRUE(p.sSpatialLayers[0].bFullRange);
  // 6 is SMPTE 170M in the H.264 colour tables; ffprobe reports it as smpte170m in the decode test
  // below.
  EXPECT_EQ(p.sSpatialLayers[0].uiColorPrimaries, 6);
  EXPECT_EQ(p.sSpatialLayers[0].uiTransferCharacteristics, 6);
  EXPECT_EQ(p.sSpatialLayers[0].uiColorMatrix, 6);
  EXPECT_EQ(p.iComplexityMode, MEDIUM_COMPLEXITY);
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iMinQp, 16);
  EXPECT_EQ(p.iMaxQp, 30);
  EXPECT_FALSE(p.bEnableLongTermReference);
  EXPECT_EQ(p.iLtrMarkPeriod, 30u);
  EXPECT_EQ(p.iLoopFilterDisableIdc, 0);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_FALSE(p.bEnableBackgroundDetection);
  EXPECT_FALSE(p.bEnableAdaptiveQuant);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);
}

TEST(StartCode, FindsTheNthThreeByteStartCode) {
  const std::vector<uint8_t> four = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 5};
  // The result is the offset of the three-byte 00 00 01, so a four-byte code at 0 is found at 1,
  // and the next one at 7.
  EXPECT_EQ(find_start_code(four, 0), 1u);
  EXPECT_EQ(find_start_code(four, 1), 7u);
  EXPECT_EQ(find_start_code(four, 2), std::nullopt);
  const std::vector<uint8_t> none = {0, 0, 2, 0, 1, 0, 0};
  // 00 00 02 is no start code, and the run ends before its trailing zeros could become one.
  EXPECT_EQ(find_start_code(none, 0), std::nullopt);
  EXPECT_EQ(find_start_code(std::vector<uint8_t>{}, 0), std::nullopt);
}

// The one-pass search gives what the n-th search gives, for every n. Fuzzing
// found the unit walks going over the access unit once per unit (quadratic
// in the number of units), which the one pass replaces.
TEST(StartCode, OnePassFindsEveryStartCodeInOrder) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0, 0, 1},
      {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 5},
      {0, 0, 1, 0, 0, 1, 0, 0, 1},  // back to back
      {0, 0, 0, 0, 1, 1, 0, 0},     // a trailing 00 00 is no start code
      {0, 0, 2, 0, 1, 0, 0},
  };
  for (const auto& data : cases) {
    const auto starts = find_start_codes(data);
    // For each case, the n-th entry of the one-pass list must equal the n-th single search, and
    // one past the list must find nothing.
    for (size_t n = 0; n < starts.size(); ++n) EXPECT_EQ(find_start_code(data, n), starts[n]);
    EXPECT_EQ(find_start_code(data, starts.size()), std::nullopt);
  }
  EXPECT_EQ(find_start_codes(std::vector<uint8_t>{0, 0, 1, 0, 0, 1, 0, 0, 1}), (std::vector<size_t>{0, 3, 6}));
}

TEST(ParameterSetCache, KeyPicturesFillOrUseTheCache) {
  std::optional<std::vector<uint8_t>> cache;
  // A key picture without SPS/PPS and no cache: unchanged.
  std::vector<uint8_t> idr_only = {0, 0, 0, 1, 0x65, 0xaa, 0xbb};
  auto au = idr_only;
  // With no SPS or PPS to take and no cache to add, both stay as they were.
  update_parameter_set_cache(cache, au);
  EXPECT_FALSE(cache);
  EXPECT_EQ(au, idr_only);
  // With SPS and PPS: they become the cache (units from start code to start code).
  std::vector<uint8_t> full = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9};
  au = full;
  // Start codes sit at 1, 8 and 14. The SPS and PPS units run from 1 to 13, taking the zero that
  // opens each following four-byte code, and the IDR unit stays out of the cache.
  update_parameter_set_cache(cache, au);
  EXPECT_EQ(au, full);
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, (std::vector<uint8_t>{0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0}));
  // Later key picture without them: the cache goes in front.
  au = idr_only;
  // The cached bytes go in before the picture's own start code.
  update_parameter_set_cache(cache, au);
  std::vector<uint8_t> expect = *cache;
  expect.insert(expect.end(), idr_only.begin(), idr_only.end());
  EXPECT_EQ(au, expect);
}

// A synthetic moving picture: gradients plus a moving box and some text-like
// stripes.
CapturedFrame moving_frame(uint32_t w, uint32_t h, int t, size_t pad = 0, bool noisy = false) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  // Extra pad bytes after each row's pixels give the encoder a stride wider than w * 4.
  f.stride = w * 4 + uint32_t(pad);
  f.pixels.assign(size_t{f.stride} * h, 0);
  // Seeded by t, so the noise of a given picture is the same on every run.
  std::mt19937 rng(uint32_t(t) + 11);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.pixels.data() + size_t{y} * f.stride + size_t{x} * 4;
      // The blue gradient shifts 2 per step. Dividing by w + 60 keeps it below 256 for t up to 30:
      // with w = 640 and t = 29, 697 * 255 / 700 = 253.
      p[0] = uint8_t((x + 2 * t) * 255 / (w + 60));
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t(((x / 8 + y / 8) % 2) ? 200 : 60);
      // A 100x100 box that moves 6 pixels right per step, red in BGRA order (B 30, G 30, R 230).
      bool box = x >= uint32_t(20 + 6 * t) && x < uint32_t(120 + 6 * t) && y >= 40 && y < 140;
      if (box) p[0] = 30, p[1] = 30, p[2] = 230;
      if (noisy) {
        uint32_t r = rng();
        p[0] ^= uint8_t(r), p[1] ^= uint8_t(r >> 8), p[2] ^= uint8_t(r >> 16);
      }
      p[3] = 255;
    }
  return f;
}

struct I420 {
  std::vector<uint8_t> y, u, v;
};
// The planes each decoded picture is compared against, converted on one thread into unpadded
// planes.
I420 reference_i420(const CapturedFrame& f, uint32_t w, uint32_t h) {
  I420 r{std::vector<uint8_t>(size_t{w} * h), std::vector<uint8_t>(size_t{w / 2} * (h / 2)),
         std::vector<uint8_t>(size_t{w / 2} * (h / 2))};
  EXPECT_TRUE(convert_bgra_to_i420(f.pixels, f.stride, w, h, 1, r.y, r.u, r.v));
  return r;
}

TEST(SwH264Encoder, MovingPictureDecodesInFfmpegWithTheColourDescription) {
  const uint32_t w = 640, h = 360;
  auto enc = create_h264_encoder(30.0f, 3'000'000, 1, w, h);
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::vector<uint8_t> stream;
  std::vector<I420> sources;
  int keys = 0;
  for (int t = 0; t < 30; ++t) {
    // Odd steps get 64 bytes of row padding, so the encoder sees both strides in one stream.
    auto f = moving_frame(w, h, t, t % 2 ? 64 : 0);
    // Picture 20 is requested as a key picture.
    auto r = encode_frame(*enc, f, t == 20);
    ASSERT_TRUE(r) << r.error().to_string();
    if (!*r) continue;  // skipped by rate control
    if ((*r)->key) ++keys;
    if (t == 0) {
      EXPECT_TRUE((*r)->key);
    }
    stream.insert(stream.end(), (*r)->data.begin(), (*r)->data.end());
    // Sources are kept only for pictures that produced output, so decoded picture i lines up with
    // sources[i].
    sources.push_back(reference_i420(f, w, h));
  }
  EXPECT_GE(keys, 2);  // the first picture and the requested one
  // At most 5 of the 30 pictures may be skipped.
  ASSERT_GE(sources.size(), 25u);
  ASSERT_TRUE(enc->parameter_sets());

  const drovane::testing::TempFolder scratch("drovane-codec", std::filesystem::temp_directory_path());
  const auto& dir = scratch.path();
  drovane::testing::write_bytes(dir / "s.h264", stream);
  std::string probe = mt::run("ffprobe -v error -show_streams -of default=nw=1 " + (dir / "s.h264").string());
  // Full range and the code-6 colour fields from the settings appear here as pc and smpte170m.
  EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_range=pc"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=smpte170m"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_transfer=smpte170m"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=smpte170m"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=360"), std::string::npos) << probe;

  int st = -1;
  mt::run("ffmpeg -v error -y -i " + (dir / "s.h264").string() + " -f rawvideo " + (dir / "d.yuv").string(), &st);
  ASSERT_EQ(st, 0);
  auto yuv = drovane::testing::read_bytes(dir / "d.yuv");
  // One 640x360 I420 picture is 345600 bytes: 230400 of luma, then 57600 each of U and V, which
  // gives the offsets used below.
  const size_t fsz = size_t{w} * h * 3 / 2;
  ASSERT_EQ(yuv.size(), fsz * sources.size()) << "every encoded picture decodes";
  for (size_t i = 0; i < sources.size(); ++i) {
    const uint8_t* d = yuv.data() + i * fsz;
    double py = mt::psnr(d, sources[i].y.data(), sources[i].y.size());
    double pu = mt::psnr(d + w * h, sources[i].u.data(), sources[i].u.size());
    double pv = mt::psnr(d + w * h + w * h / 4, sources[i].v.data(), sources[i].v.size());
    EXPECT_GT(py, 35.0) << "frame " << i;
    EXPECT_GT(pu, 35.0) << "frame " << i;
    EXPECT_GT(pv, 35.0) << "frame " << i;
  }
  // One slice per picture with one thread.
  size_t slices = 0;
  for (auto [b, e] : mt::nal_units(stream)) {
    // stream[b] is the NAL header, whose low 5 bits give the type: 1 for a non-IDR slice and 5 for
    // an IDR slice.
    uint8_t type = stream[b] & 31;
    if (type == 1 || type == 5) ++slices;
  }
  EXPECT_EQ(slices, sources.size());
  std::filesystem::remove_all(dir);
}

TEST(SwH264Encoder, FourThreadsKeepEveryNalWithin16000Bytes) {
  const uint32_t w = 1280, h = 720;
  // Noisy 1280x720 pictures give the size-limited slicing, which is set when there is more than
  // one thread, something to split.
  auto enc = create_h264_encoder(30.0f, 8'000'000, 4, w, h);
  ASSERT_TRUE(enc);
  std::vector<uint8_t> stream;
  size_t pictures = 0;
  for (int t = 0; t < 6; ++t) {
    auto r = encode_frame(*enc, moving_frame(w, h, t, 0, true), t == 3);
    ASSERT_TRUE(r) << r.error().to_string();
    if (!*r) continue;
    ++pictures;
    stream.insert(stream.end(), (*r)->data.begin(), (*r)->data.end());
  }
  ASSERT_GT(pictures, 0u);
  size_t largest = 0, slices = 0;
  for (auto [b, e] : mt::nal_units(stream)) {
    largest = std::max(largest, e - b);
    uint8_t type = stream[b] & 31;
    if (type == 1 || type == 5) ++slices;
  }
  // Every NAL unit, slices and parameter sets alike, stays within the 16000-byte cap from the
  // settings.
  EXPECT_LE(largest, 16000u);
  EXPECT_GT(slices, pictures) << "noisy pictures need several slices";
  const drovane::testing::TempFolder scratch("drovane-codec", std::filesystem::temp_directory_path());
  const auto& dir = scratch.path();
  drovane::testing::write_bytes(dir / "m.h264", stream);
  int st = -1;
  mt::run("ffmpeg -v error -y -i " + (dir / "m.h264").string() + " -f rawvideo " + (dir / "d.yuv").string(), &st);
  EXPECT_EQ(st, 0);
  // Each decoded picture adds 1280 * 720 * 3 / 2 = 1382400 bytes.
  EXPECT_EQ(drovane::testing::read_bytes(dir / "d.yuv").size(), size_t{w} * h * 3 / 2 * pictures);
  std::filesystem::remove_all(dir);
}

TEST(SwH264Encoder, FrameMustCoverThePicture) {
  CapturedFrame f;
  f.width = 1920;
  f.height = 1080;
  // 7680 = 1920 * 4, so the rows carry no padding and the frame holds 8294400 bytes.
  f.stride = 7680;
  f.pixels.assign(size_t{7680} * 1080, 128);
  auto ok = create_h264_encoder(30.0f, 3'000'000, 2, 1920, 1080);
  ASSERT_TRUE(ok);
  auto r = encode_frame(*ok, f, false);
  ASSERT_TRUE(r) << r.error().to_string();
  auto wide = create_h264_encoder(30.0f, 3'000'000, 2, 1922, 1080);
  ASSERT_TRUE(wide);
  // The same frame is two pixels too narrow for this encoder and is refused.
  r = encode_frame(*wide, f, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "encode failed: 프레임 크기 불일치: 인코더 1922x1080, 프레임 1920x1080 stride 7680 len 8294400");
  // A frame one byte short of its last row is refused too.
  f.pixels.pop_back();
  // The frame now has 8294399 bytes, so the last row lacks one byte.
  r = encode_frame(*ok, f, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Encode);
}

TEST(SwH264Encoder, LargestPictureLimits) {
  CapturedFrame f;
  f.width = 1080;
  f.height = 3842;
  f.stride = 1080 * 4;
  // The frame is 2 rows taller than the 1080x3840 encoder's picture, and that is accepted.
  f.pixels.assign(size_t{f.stride} * f.height, 90);
  auto tall = create_h264_encoder(30.0f, 3'000'000, 4, 1080, 3840);
  ASSERT_TRUE(tall);
  auto r = encode_frame(*tall, f, false);
  EXPECT_TRUE(r) << r.error().to_string();
  // Creating a 1080x3842 encoder succeeds; the resolution limit shows only when a frame is
  // encoded.
  auto too_tall = create_h264_encoder(30.0f, 3'000'000, 4, 1080, 3842);
  ASSERT_TRUE(too_tall);
  r = encode_frame(*too_tall, f, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "encode failed: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
}

TEST(SwH264Encoder, BitrateChangeKeepsSizeAndCache) {
  auto enc = create_h264_encoder(30.0f, 1'000'000, 1, 320, 240);
  ASSERT_TRUE(enc);
  auto r = encode_frame(*enc, moving_frame(320, 240, 0), true);
  ASSERT_TRUE(r && *r);
  auto cached = enc->parameter_sets();
  ASSERT_TRUE(cached);
  // The stored setting keeps the requested 50000, below the 100000 that apply_encoder_settings
  // writes for such a request in the settings test. The picture size and the cached SPS/PPS stay.
  ASSERT_TRUE(change_h264_bitrate(*enc, 50'000));
  EXPECT_EQ(enc->width(), 320u);
  EXPECT_EQ(enc->settings().bitrate, 50'000u);
  EXPECT_EQ(enc->parameter_sets(), cached);
  r = encode_frame(*enc, moving_frame(320, 240, 1), true);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  // A key picture requested after the change still comes out as one.
  EXPECT_TRUE((*r)->key);
}

// The picture a frame was converted to stays with the encoder: a key picture
// of it needs no copy of the frame, and decodes on its own to that frame.
TEST(SwH264Encoder, HeldPictureIsEncodedAgainWithoutItsFrame) {
  const uint32_t w = 320, h = 240;
  auto enc = create_h264_encoder(30.0f, 3'000'000, 1, w, h);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->holds_picture());
  // Before any frame is encoded there is no picture to encode again.
  auto none = encode_held_picture(*enc, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "encode failed: 인코더에 변환된 화면 없음");

  const CapturedFrame still = moving_frame(w, h, 7);
  // The first, key picture is a different frame, so the held picture is the later still frame.
  auto first = encode_frame(*enc, moving_frame(w, h, 3), true);
  ASSERT_TRUE(first && *first);
  auto r = encode_frame(*enc, still, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(enc->holds_picture());

  // Encoded again as it was, then after a bitrate change (a new OpenH264
  // instance, as the capture loop's bitrate requests make): each time a key
  // picture that ffmpeg decodes on its own to the still frame.
  const I420 ref = reference_i420(still, w, h);
  const drovane::testing::TempFolder scratch("drovane-codec", std::filesystem::temp_directory_path());
  const auto& dir = scratch.path();
  // 0 leaves the bitrate as it is, so the first pass encodes the held picture on the unchanged
  // encoder.
  for (const uint32_t new_bitrate : {0u, 1'000'000u}) {
    SCOPED_TRACE(new_bitrate);
    if (new_bitrate) {
      ASSERT_TRUE(change_h264_bitrate(*enc, new_bitrate));
    }
    EXPECT_TRUE(enc->holds_picture());
    auto again = encode_held_picture(*enc, true);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(*again);
    EXPECT_TRUE((*again)->key);
    // Encoding the held picture does not use it up.
    EXPECT_TRUE(enc->holds_picture());

    drovane::testing::write_bytes(dir / "k.h264", (*again)->data);
    int st = -1;
    mt::run("ffmpeg -v error -y -i " + (dir / "k.h264").string() + " -f rawvideo " + (dir / "k.yuv").string(), &st);
    ASSERT_EQ(st, 0);
    auto yuv = drovane::testing::read_bytes(dir / "k.yuv");
    // 320 * 240 * 3 / 2 = 115200 bytes, exactly one picture.
    ASSERT_EQ(yuv.size(), size_t{w} * h * 3 / 2) << "the key picture decodes on its own";
    EXPECT_GT(mt::psnr(yuv.data(), ref.y.data(), ref.y.size()), 35.0);
  }

  // A new picture size drops the held picture with the old planes.
  enc->set_picture_size(160, 120);
  EXPECT_FALSE(enc->holds_picture());
}

// Each kind's factory puts its own phrase in front of the given text; the unavailable error has a
// fixed text.
TEST(CodecErrorText, EveryKindHasItsText) {
  EXPECT_EQ(CodecError::unavailable().to_string(), "backend not available on this platform");
  EXPECT_EQ(CodecError::capture("x").to_string(), "capture failed: x");
  EXPECT_EQ(CodecError::encode("x").to_string(), "encode failed: x");
  EXPECT_EQ(CodecError::decode("x").to_string(), "decode failed: x");
  EXPECT_EQ(CodecError::init("x").to_string(), "initialization failed: x");
}

}  // namespace

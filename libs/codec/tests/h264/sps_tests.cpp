/*
 * Tests the H.264 bit-level helpers and the SPS rewrite that gives a stream's sequence parameter
 * set a VUI with a video signal type and colour description. BitReader, BitWriter and RBSP
 * escaping are checked on their own first. Then SPS bodies built by make_sps_rbsp, and a
 * High-profile one with scaling lists, go through rewrite_sps_rbsp, and whole access units go
 * through rewrite_sps_vui. The last tests encode real streams with OpenH264 and with the project's
 * own encoder. They use ffprobe and ffmpeg frame hashes to check that tagged streams gain the
 * colour fields yet decode to the same pictures.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "drovane/codec/convert.h"
#include "drovane/codec/h264.h"
#include "drovane/codec/sps.h"
#include "drovane/testing/files.h"
#include "drovane/testing/media_tools.h"

using namespace drovane::codec;
namespace mt = drovane::testing::media_tools;

namespace {

TEST(BitReader, ReadsBitsAndExpGolomb) {
  // 1 | 010 | 011 | 00100 | 00101 | 0000000 (ue: 0, 1, 2, 3, 4)
  const std::vector<uint8_t> d = {0b10100110, 0b01000010, 0b10000000};
  BitReader r(d);
  EXPECT_EQ(r.read_exp_golomb(), 0u);
  EXPECT_EQ(r.read_exp_golomb(), 1u);
  EXPECT_EQ(r.read_exp_golomb(), 2u);
  EXPECT_EQ(r.read_exp_golomb(), 3u);
  EXPECT_EQ(r.read_exp_golomb(), 4u);
  // The five codes take 1+3+3+5+5 = 17 bits, and the last 7 bits are zeros with no terminating 1,
  // so no further code can finish.
  EXPECT_EQ(r.read_exp_golomb(), std::nullopt);  // only zeros left
  BitReader s(d);
  // The same unsigned codes 0..4 map to the signed values 0, 1, -1, 2, -2: odd codes give positive
  // values and even codes give negative ones.
  EXPECT_EQ(s.read_signed_exp_golomb(), 0);
  EXPECT_EQ(s.read_signed_exp_golomb(), 1);
  EXPECT_EQ(s.read_signed_exp_golomb(), -1);
  EXPECT_EQ(s.read_signed_exp_golomb(), 2);
  EXPECT_EQ(s.read_signed_exp_golomb(), -2);
  BitReader t(d);
  EXPECT_EQ(t.read_bits(4), 0b1010u);
  EXPECT_EQ(t.read_bits(12), 0b011001000010u);
  EXPECT_EQ(t.read_bit(), 1u);
  // This reader has used 4+12+1 = 17 bits, so only 7 of the 24 remain and an 8-bit read yields
  // nullopt rather than a partial value.
  EXPECT_EQ(t.read_bits(8), std::nullopt);
}

TEST(BitReader, ThirtyTwoLeadingZerosFail) {
  // The first four bytes give 32 leading zeros, one more than the 31 that the next case shows the
  // reader accepting.
  std::vector<uint8_t> d = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  BitReader r(d);
  EXPECT_EQ(r.read_exp_golomb(), std::nullopt);
  // 31 zeros is still a value: 2^31 - 1 + the next 31 bits.
  std::vector<uint8_t> e = {0, 0, 0, 1, 0, 0, 0, 0};
  BitReader q(e);
  EXPECT_EQ(q.read_exp_golomb(), 0x7fffffffu);
}

TEST(BitWriter, WritesAndCopiesBits) {
  BitWriter w;
  w.write_bit(1);
  w.write_bits(0b0110, 4);
  const std::vector<uint8_t> src = {0b11001010, 0b01010101};
  // This copies source bits 2 through 10, nine bits in all, so the count is 1+4+9 = 14 and the
  // second byte ends in two zero pad bits.
  w.copy_bits(src, 2, 11);  // 001010 010
  EXPECT_EQ(w.bit_count(), 14u);
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0b10110001, 0b01001000}));
}

TEST(Rbsp, EmulationPreventionBothWays) {
  // Each case is checked in both directions. Two zero bytes followed by a byte of 0..3 get a 3
  // inserted before that byte, a following 4 needs none, and zeros at the very end stay as they
  // are.
  struct Case {
    std::vector<uint8_t> rbsp, escaped;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 3, 0}}, {{0, 0, 1, 0, 0, 2}, {0, 0, 3, 1, 0, 0, 3, 2}},
      {{0, 0, 4}, {0, 0, 4}},    {{0, 0, 3}, {0, 0, 3, 3}},
      {{5, 0, 0}, {5, 0, 0}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(escape_rbsp(c.rbsp), c.escaped);
    EXPECT_EQ(unescape_rbsp(c.escaped), c.rbsp);
  }
}

// A hand-made baseline SPS (640x368, poc type 2). `vui` writes the VUI body.
std::vector<uint8_t> make_sps_rbsp(auto vui, size_t* vui_flag_pos = nullptr) {
  // The first three bytes are written as plain 8-bit fields, and everything after them uses the
  // exp-Golomb lambda below.
  BitWriter w;
  w.write_bits(66, 8);
  w.write_bits(0xc0, 8);
  w.write_bits(31, 8);
  // Writes v as unsigned exp-Golomb. For v = 3, x = 4 has 3 significant bits, so two zeros go out
  // followed by 100.
  auto ue = [&](uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int bits = 64 - __builtin_clzll(x);
    w.write_bits(0, unsigned(bits - 1));
    w.write_bits(x, unsigned(bits));
  };
  ue(0);  // sps id
  ue(0);  // log2_max_frame_num_minus4
  ue(2);  // poc type
  ue(1);  // max_num_ref_frames
  w.write_bit(0);
  // 39 + 1 = 40 macroblocks of 16 pixels give the width of 640, and 22 + 1 = 23 give the 368 rows.
  ue(39);          // width in mbs - 1
  ue(22);          // height in map units - 1
  w.write_bit(1);  // frame_mbs_only
  w.write_bit(1);  // direct_8x8
  w.write_bit(0);  // cropping
  // Records the bit offset of the VUI present flag, so tests can compare the untouched prefix and
  // then read the VUI that the rewrite put there.
  if (vui_flag_pos) *vui_flag_pos = w.bit_count();
  vui(w);
  w.write_bit(1);  // stop bit
  return w.bytes();
}

// With the VUI flag at 0, the rewrite has to set it and write a VUI of its own in which only the
// video signal type with colour description is present.
TEST(RewriteSps, SpsWithoutVuiGainsTheColourDescription) {
  size_t a = 0;
  auto rbsp = make_sps_rbsp([](BitWriter& w) { w.write_bit(0); }, &a);
  auto out = rewrite_sps_rbsp(rbsp);
  ASSERT_TRUE(out);
  BitReader orig(rbsp), r(*out);
  // Everything before the VUI flag is unchanged.
  for (size_t i = 0; i < a; ++i) ASSERT_EQ(orig.read_bit(), r.read_bit()) << i;
  EXPECT_EQ(r.read_bit(), 1u);    // vui present
  EXPECT_EQ(r.read_bit(), 0u);    // aspect
  EXPECT_EQ(r.read_bit(), 0u);    // overscan
  EXPECT_EQ(r.read_bit(), 1u);    // video signal type
  EXPECT_EQ(r.read_bits(3), 5u);  // video_format
  EXPECT_EQ(r.read_bit(), 1u);    // full range
  EXPECT_EQ(r.read_bit(), 1u);    // colour description
  EXPECT_EQ(r.read_bits(24), 0x060606u);
  EXPECT_EQ(r.read_bits(6), 0u);  // chroma loc, timing, hrd x2, pic_struct, restriction
  EXPECT_EQ(r.read_bit(), 1u);    // stop bit
  while (auto b = r.read_bit()) EXPECT_EQ(*b, 0u);
}

// A VUI that already has aspect ratio and timing keeps both bit for bit, while the signal type
// fields between them are overwritten: format 2 becomes 5, limited range becomes full, and the
// three colour bytes are replaced.
TEST(RewriteSps, ExistingVuiKeepsAspectAndTimingAroundTheNewColour) {
  size_t a = 0;
  auto rbsp = make_sps_rbsp(
      [](BitWriter& w) {
        w.write_bit(1);  // vui
        w.write_bit(1);  // aspect present
        w.write_bits(255, 8);
        w.write_bits(4, 16);
        w.write_bits(3, 16);
        w.write_bit(0);  // overscan
        w.write_bit(1);  // video signal
        w.write_bits(2, 3);
        w.write_bit(0);  // limited range
        w.write_bit(1);
        w.write_bits(1, 8), w.write_bits(1, 8), w.write_bits(1, 8);
        w.write_bit(0);  // chroma loc
        w.write_bit(1);  // timing
        w.write_bits(1, 32);
        w.write_bits(60, 32);
        w.write_bit(1);      // fixed frame rate
        w.write_bits(0, 4);  // hrd x2, pic_struct, restriction
      },
      &a);
  auto out = rewrite_sps_rbsp(rbsp);
  ASSERT_TRUE(out);
  BitReader r(*out);
  // Skips the unchanged prefix up to the VUI flag.
  ASSERT_TRUE(r.read_bits(unsigned(a)));
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_EQ(r.read_bits(8), 255u);
  EXPECT_EQ(r.read_bits(16), 4u);
  EXPECT_EQ(r.read_bits(16), 3u);
  EXPECT_EQ(r.read_bit(), 0u);
  EXPECT_EQ(r.read_bit(), 1u);
  // The expectations follow the fields written above in the same order; only the signal type
  // values differ from the input.
  EXPECT_EQ(r.read_bits(3), 5u);
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_EQ(r.read_bits(24), 0x060606u);
  EXPECT_EQ(r.read_bit(), 0u);
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_EQ(r.read_bits(32), 1u);
  EXPECT_EQ(r.read_bits(32), 60u);
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_EQ(r.read_bits(4), 0u);
  EXPECT_EQ(r.read_bit(), 1u);
}

// An SPS that already carries the target values yields no rewrite, and rewrite_sps_vui then
// returns the access unit unchanged. The same holds for bodies it cannot parse, whether malformed,
// cut short or empty.
TEST(RewriteSps, AlreadyRightOrUnparseableSpsIsLeftAlone) {
  auto right = make_sps_rbsp([](BitWriter& w) {
    w.write_bit(1);
    w.write_bits(0, 2);
    w.write_bit(1);
    w.write_bits(5, 3);
    w.write_bit(1);
    w.write_bit(1);
    w.write_bits(0x060606, 24);
    w.write_bits(0, 6);
  });
  EXPECT_FALSE(rewrite_sps_rbsp(right));
  // The access unit is a 4-byte start code, the SPS NAL header and the escaped SPS body, followed
  // by a second NAL after another start code.
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67};
  auto esc = escape_rbsp(right);
  au.insert(au.end(), esc.begin(), esc.end());
  au.insert(au.end(), {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80});
  EXPECT_EQ(rewrite_sps_vui(au), au);

  // 32 zero bits where seq_parameter_set_id should be.
  std::vector<uint8_t> bad = {0, 0, 0, 1, 0x67, 66, 0xc0, 31, 0, 0, 0, 0, 0x80, 0x10};
  EXPECT_EQ(rewrite_sps_vui(bad), bad);
  // Cut short in the middle.
  std::vector<uint8_t> cut = {0, 0, 1, 0x67, 66};
  EXPECT_EQ(rewrite_sps_vui(cut), cut);
  EXPECT_TRUE(rewrite_sps_vui(std::vector<uint8_t>{}).empty());
}

// A High-profile SPS brings fields a baseline one lacks: chroma format, bit depths, the scaling
// matrix, poc type 0 with its lsb length, and cropping. The parser must step over all of them to
// reach the VUI flag.
TEST(RewriteSps, HighProfileWithScalingListsIsParsed) {
  size_t a = 0;
  BitWriter w;
  w.write_bits(100, 8);
  w.write_bits(0, 8);
  w.write_bits(40, 8);
  auto ue = [&](uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int bits = 64 - __builtin_clzll(x);
    w.write_bits(0, unsigned(bits - 1));
    w.write_bits(x, unsigned(bits));
  };
  // Signed exp-Golomb is written through ue, so se(-8) writes ue(16) and se(1) writes ue(1).
  auto se = [&](int v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); };
  ue(0);
  ue(1);  // chroma 4:2:0
  ue(0);
  ue(0);
  w.write_bit(0);
  w.write_bit(1);  // scaling matrix present
  // Only lists 0 and 6 are present. In list 0 the delta -8 takes the next scale from 8 to 0, which
  // ends the list after one delta; list 6 is an 8x8 list and needs all 64 deltas.
  for (int i = 0; i < 8; ++i) {
    w.write_bit(i == 0 || i == 6);
    if (i == 0) {
      se(-8);  // next becomes 0 at once: no more deltas
    } else if (i == 6) {
      for (int j = 0; j < 64; ++j) se(j == 0 ? 8 : 1);
    }
  }
  ue(0);
  ue(0);  // poc type 0
  ue(2);  // log2_max_poc_lsb_minus4
  ue(3);
  w.write_bit(0);
  // The picture is 120 by 68 macroblocks, and a bottom crop offset of 4 is written below.
  ue(119);
  ue(67);
  w.write_bit(1);
  w.write_bit(1);
  w.write_bit(1);  // cropping
  ue(0), ue(0), ue(0), ue(4);
  // This is the bit offset before the VUI flag, which is then written as 0 and followed by the
  // stop bit.
  a = w.bit_count();
  w.write_bit(0);
  w.write_bit(1);
  auto out = rewrite_sps_rbsp(w.bytes());
  ASSERT_TRUE(out);
  BitReader orig(w.bytes()), r(*out);
  for (size_t i = 0; i < a; ++i) ASSERT_EQ(orig.read_bit(), r.read_bit()) << i;
  EXPECT_EQ(r.read_bits(4), 0b1001u);  // vui, no aspect, no overscan, signal type
}

// Encodes a short stream with OpenH264's default colour settings (no VUI).
std::vector<std::vector<uint8_t>> encode_without_vui(uint32_t w, uint32_t h) {
  // Sets up an OpenH264 encoder with one spatial layer at the requested size and
  // bVideoSignalTypePresent off, so its SPS carries no signal type, then encodes eight frames.
  ISVCEncoder* e = nullptr;
  EXPECT_EQ(WelsCreateSVCEncoder(&e), 0);
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  e->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = int(w);
  p.iPicHeight = int(h);
  p.iTargetBitrate = 2'000'000;
  p.fMaxFrameRate = 30;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = int(w);
  p.sSpatialLayers[0].iVideoHeight = int(h);
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = 2'000'000;
  p.sSpatialLayers[0].bVideoSignalTypePresent = false;
  EXPECT_EQ(e->InitializeExt(&p), 0);
  // The frames are I420, so each of the two chroma planes holds a quarter as many samples as the
  // luma plane.
  std::vector<uint8_t> y(size_t{w} * h), u(size_t{w} * h / 4), v(size_t{w} * h / 4);
  std::vector<std::vector<uint8_t>> aus;
  // Each frame shifts the luma gradient by 5*t and the chroma by t, so consecutive frames differ.
  for (int t = 0; t < 8; ++t) {
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) y[r * w + c] = uint8_t(c + r + 5 * t);
    for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 3 + t), v[i] = uint8_t(200 - i);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = int(w), pic.iStride[1] = pic.iStride[2] = int(w / 2);
    pic.pData[0] = y.data(), pic.pData[1] = u.data(), pic.pData[2] = v.data();
    pic.iPicWidth = int(w), pic.iPicHeight = int(h);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(e->EncodeFrame(&pic, &info), 0);
    std::vector<uint8_t> au;
    // One access unit holds every NAL of every layer of the frame, taken as one run of len bytes
    // from each layer's pBsBuf.
    for (int l = 0; l < info.iLayerNum; ++l) {
      size_t len = 0;
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) len += size_t(info.sLayerInfo[l].pNalLengthInByte[n]);
      au.insert(au.end(), info.sLayerInfo[l].pBsBuf, info.sLayerInfo[l].pBsBuf + len);
    }
    // Frames for which the encoder produced no bytes are left out, so fewer than eight units may
    // come back.
    if (!au.empty()) aus.push_back(std::move(au));
  }
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
  return aus;
}

// Runs ffmpeg's framemd5 output on the file and keeps, for each line not starting with '#', only
// the text after its last comma, one hash per line. Two files then compare by decoded pictures
// alone.
std::string decoded_md5s(const std::filesystem::path& f) {
  std::string out = mt::run("ffmpeg -v error -i " + f.string() + " -f framemd5 -");
  std::string frames;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    if (!line.empty() && line[0] != '#') frames += line.substr(line.rfind(',') + 1) + "\n";
    pos = nl + 1;
  }
  return frames;
}

// Each access unit is rewritten on its own and the results are joined. The test then checks that
// ffprobe reports the colour tags only for the rewritten file, while both files decode to the same
// frame hashes.
TEST(RewriteSps, RealStreamWithoutColourGainsTagsAndDecodesTheSame) {
  auto aus = encode_without_vui(320, 192);
  ASSERT_GE(aus.size(), 4u);
  std::vector<uint8_t> plain, fixed;
  for (auto& au : aus) {
    plain.insert(plain.end(), au.begin(), au.end());
    auto r = rewrite_sps_vui(au);
    fixed.insert(fixed.end(), r.begin(), r.end());
  }
  // The rewrite must have changed something, or the checks that follow would pass trivially.
  ASSERT_NE(plain, fixed);
  const drovane::testing::TempFolder scratch("drovane-codec", std::filesystem::temp_directory_path());
  const auto& dir = scratch.path();
  drovane::testing::write_bytes(dir / "plain.h264", plain);
  drovane::testing::write_bytes(dir / "fixed.h264", fixed);
  auto probe_plain = mt::run("ffprobe -v error -show_streams -of default=nw=1 " + (dir / "plain.h264").string());
  auto probe = mt::run("ffprobe -v error -show_streams -of default=nw=1 " + (dir / "fixed.h264").string());
  EXPECT_EQ(probe_plain.find("color_range=pc"), std::string::npos) << probe_plain;
  EXPECT_NE(probe.find("color_range=pc"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=smpte170m"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_transfer=smpte170m"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=smpte170m"), std::string::npos) << probe;
  auto a = decoded_md5s(dir / "plain.h264"), b = decoded_md5s(dir / "fixed.h264");
  // A non-empty result keeps two failed decodes from comparing equal as two empty strings.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  std::filesystem::remove_all(dir);
}

// The project's own encoder output is expected to carry the wanted VUI already, so its key frame
// must come back from the rewrite byte for byte.
TEST(RewriteSps, OwnEncoderOutputPassesByteIdentical) {
  auto enc = create_h264_encoder(30.0f, 2'000'000, 1, 320, 192);
  ASSERT_TRUE(enc);
  CapturedFrame f;
  // The frame uses four bytes per pixel, every one set to 77, so the picture is flat.
  f.width = 320, f.height = 192, f.stride = 320 * 4;
  f.pixels.assign(size_t{f.stride} * f.height, 77);
  auto r = encode_frame(*enc, f, true);
  ASSERT_TRUE(r && *r && (*r)->key);
  EXPECT_EQ(rewrite_sps_vui((*r)->data), (*r)->data);
}

}  // namespace

// The agent's video receiver against what the target really sends: pictures
// from the project's encoder, framed by the real native video sink and opened
// with the agent's Noise keys.
#include <stdio.h>

#include <fstream>

#include <gtest/gtest.h>

#include "drovane/codec/convert.h"
#include "drovane/testing/files.h"
#include "video_rig.h"

namespace drovane::testagent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kGrey{128, 128, 128},
    kBlack{0, 0, 0}, kOrange{240, 140, 20};

struct TempDir {
  drovane::testing::TempFolder folder{"drovane-agent", fs::temp_directory_path()};
  const fs::path& path = folder.path();
};

// Feeds every queued packet to the receiver by its channel byte.
std::vector<VideoReceiver::FrameResult> deliver(TargetVideoRig& rig, VideoReceiver& rx) {
  std::vector<VideoReceiver::FrameResult> results;
  for (auto& m : rig.drain()) {
    if (m[0] == 2)
      rx.on_parameter_sets(std::span(m).subspan(1));
    else if (m[0] == 0)
      results.push_back(rx.on_video_packet(std::span(m).subspan(1)));
    else
      ADD_FAILURE() << "unexpected channel " << int(m[0]);
  }
  return results;
}

void expect_quads(const I420Picture& pic, const Quads& q) {
  auto probes = quad_probes(pic.width, pic.height);
  for (size_t i = 0; i < 4; ++i) {
    const Rgb got = pic.rgb_at(probes[i].first, probes[i].second);
    EXPECT_TRUE(near(got, q[i])) << "quadrant " << i << ": got " << rgb_text(got) << " want " << rgb_text(q[i]);
  }
}

// The header itself is read by the protocol library (its tests); a packet
// shorter than the header is malformed to the receiver.
TEST(VideoPacket, ShorterThanItsHeaderIsMalformed) {
  VideoReceiver rx;
  EXPECT_EQ(rx.on_video_packet(std::vector<uint8_t>(9, 0)), VideoReceiver::FrameResult::Malformed);
}

TEST(ColourConversion, InvertsTheTargetsConverter) {
  // Through the target's own row kernels and back: mid-tones tell full range
  // from limited range (primaries saturate either way).
  for (const Rgb& c : {kRed, kGreen, kBlue, kWhite, kBlack, kGrey, kOrange, Rgb{40, 40, 40}, Rgb{200, 180, 90},
                       Rgb{30, 90, 160}, Rgb{250, 250, 20}}) {
    const uint8_t bgra[8] = {c.b, c.g, c.r, 255, c.b, c.g, c.r, 255};
    uint8_t y[2], u, v;
    codec::convert_row_luma_scalar(bgra, y, 2);
    codec::convert_row_chroma_scalar(bgra, &u, &v, 1);
    const Rgb got = yuv_to_rgb_full_range(y[0], u, v);
    EXPECT_TRUE(near(got, c, 3)) << rgb_text(c) << " came back as " << rgb_text(got);
  }
}

TEST(VideoReceiver, DecodesTheTargetsPicturesWithTheirColours) {
  TargetVideoRig rig;
  VideoReceiver rx;
  ASSERT_TRUE(rx.ready());
  const Quads first{kRed, kGreen, kBlue, kWhite};
  EXPECT_TRUE(rig.encode(quad_frame(first)));
  auto r = deliver(rig, rx);
  ASSERT_EQ(r, std::vector{VideoReceiver::FrameResult::Decoded});
  ASSERT_TRUE(rx.last_picture());
  EXPECT_EQ(rx.last_picture()->width, kW);
  EXPECT_EQ(rx.last_picture()->height, kH);
  expect_quads(*rx.last_picture(), first);

  // Predicted pictures follow; one quadrant changes each time.
  Quads q = first;
  for (const Rgb& c : {kGrey, kOrange, kBlack}) {
    q[0] = c;
    EXPECT_FALSE(rig.encode(quad_frame(q)));
    EXPECT_EQ(deliver(rig, rx), std::vector{VideoReceiver::FrameResult::Decoded});
    expect_quads(*rx.last_picture(), q);
  }
  EXPECT_EQ(rx.decoded(), 4u);
  EXPECT_EQ(rx.skipped(), 0u);
  EXPECT_EQ(rx.last_frame_number(), 4u);
}

TEST(VideoReceiver, KeyPicturesDecodeFromTheChannelTwoParameterSets) {
  // With the sets only on channel 2 the receiver must put them in front.
  TargetVideoRig rig;
  rig.strip_in_band_sets = true;
  VideoReceiver rx;
  const Quads q{kBlue, kBlue, kRed, kRed};
  rig.encode(quad_frame(q));
  EXPECT_EQ(deliver(rig, rx), std::vector{VideoReceiver::FrameResult::Decoded});
  expect_quads(*rx.last_picture(), q);

  // The same stream without the channel 2 packet cannot be decoded.
  TargetVideoRig rig2;
  rig2.strip_in_band_sets = true;
  VideoReceiver rx2;
  rig2.encode(quad_frame(q));
  for (auto& m : rig2.drain()) {
    if (m[0] == 0) {
      EXPECT_NE(rx2.on_video_packet(std::span(m).subspan(1)), VideoReceiver::FrameResult::Decoded);
    }
  }
  EXPECT_EQ(rx2.decoded(), 0u);
}

TEST(VideoReceiver, AMissingFrameNumberSkipsPicturesUntilTheNextKeyPicture) {
  TargetVideoRig rig;
  VideoReceiver rx;
  Quads q{kRed, kGreen, kBlue, kWhite};
  rig.encode(quad_frame(q));  // 1, key
  q[3] = kGrey;
  rig.encode(quad_frame(q));  // 2
  q[3] = kBlack;
  rig.encode_and_drop(quad_frame(q));  // 3 never sent
  q[3] = kOrange;
  rig.encode(quad_frame(q));  // 4: refers to 3
  q[3] = kGreen;
  rig.encode(quad_frame(q));  // 5: still behind the gap
  q[3] = kBlue;
  EXPECT_TRUE(rig.encode(quad_frame(q), /*want_idr=*/true));  // 6, key
  using R = VideoReceiver::FrameResult;
  EXPECT_EQ(deliver(rig, rx), (std::vector{R::Decoded, R::Decoded, R::Skipped, R::Skipped, R::Decoded}));
  EXPECT_EQ(rx.skipped(), 2u);
  expect_quads(*rx.last_picture(), q);
}

TEST(VideoReceiver, PredictedPicturesBeforeAnyKeyPictureAreSkipped) {
  TargetVideoRig rig;
  VideoReceiver late;
  rig.encode(quad_frame({kRed, kRed, kRed, kRed}));
  rig.drain();  // the key picture is lost to this receiver
  rig.encode(quad_frame({kRed, kRed, kRed, kGreen}));
  EXPECT_EQ(deliver(rig, late), std::vector{VideoReceiver::FrameResult::Skipped});
  EXPECT_FALSE(late.last_picture());
}

TEST(VideoReceiver, PngAndStreamDumpHoldThePictures) {
  TempDir tmp;
  TargetVideoRig rig;
  VideoReceiver rx;
  ASSERT_TRUE(rx.dump_stream_to(tmp.path / "stream.h264"));
  Quads q{kRed, kGreen, kBlue, kWhite};
  rig.encode(quad_frame(q));
  q[1] = kOrange;
  rig.encode(quad_frame(q));
  q[2] = kGrey;
  rig.encode(quad_frame(q));
  deliver(rig, rx);
  ASSERT_EQ(rx.decoded(), 3u);

  const auto& pic = *rx.last_picture();
  ASSERT_TRUE(write_png_rgb(tmp.path / "last.png", pic.width, pic.height, pic.to_rgb()));
  auto png = read_png(tmp.path / "last.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, kW);
  EXPECT_EQ(png->height, kH);
  auto probes = quad_probes();
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(near(png->at(probes[i].first, probes[i].second), q[i]))
        << "quadrant " << i << ": " << rgb_text(png->at(probes[i].first, probes[i].second));
  // Every pixel of the PNG is the receiver's own conversion.
  for (uint32_t y = 0; y < kH; y += 7)
    for (uint32_t x = 0; x < kW; x += 5) ASSERT_EQ(png->at(x, y), pic.rgb_at(x, y)) << x << "," << y;

  // ffmpeg reads the dump as a plain H.264 stream with all three pictures.
  const std::string cmd =
      "ffmpeg -v error -f h264 -i " + (tmp.path / "stream.h264").string() + " -f rawvideo -pix_fmt gray - 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out.size(), size_t(kW) * kH * 3) << "ffmpeg decoded " << out.size() / (kW * kH) << " pictures";
}

TEST(Png, RefusesAMissingPictureAndAnUnwritablePath) {
  EXPECT_FALSE(write_png_rgb("/tmp/never.png", 0, 0, {}));
  std::vector<uint8_t> rgb(12, 0);
  EXPECT_FALSE(write_png_rgb("/nonexistent-dir/x.png", 2, 2, rgb));
  EXPECT_FALSE(write_png_rgb("/tmp/short.png", 4, 4, rgb));  // fewer bytes than the size needs
}

}  // namespace
}  // namespace drovane::testagent

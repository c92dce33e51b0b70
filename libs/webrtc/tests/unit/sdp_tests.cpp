#include <gtest/gtest.h>

#include "drovane/webrtc/sdp.h"

using namespace drovane::webrtc;

TEST(SdpFingerprint, Lines) {
  struct Case {
    const char* sdp;
    const char* want;
  };
  const Case cases[] = {
      {"v=0\r\na=fingerprint:sha-256 AA:BB\r\na=x\r\n", "a=fingerprint:sha-256 AA:BB"},
      {"v=0\na=fingerprint:sha-256 AA:BB\na=x\n", "a=fingerprint:sha-256 AA:BB"},
      {"v=0\na=fingerprint:sha-256 AA:BB", "a=fingerprint:sha-256 AA:BB"},
      {"a=fingerprint:first\r\na=fingerprint:second\r\n", "a=fingerprint:first"},
      {"v=0\r\nm=video 9 x 96\r\n", ""},
      {"", ""},
      {"v=0\r\n a=fingerprint:indented\r\nxa=fingerprint:no\r\n", ""},
      // Only "\n" separates lines: a lone "\r" stays inside the line.
      {"a=fingerprint:one\rtwo\r\n", "a=fingerprint:one\rtwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_fingerprint_line(c.sdp), c.want) << c.sdp;
}

namespace {
// Shaped like a browser's offer: audio first, many video formats.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:125 H264/90000\r\n"
    "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=sctp-port:5000\r\n";
}  // namespace

TEST(SdpFormats, ReadsTheFirstMLineOfTheKind) {
  const auto audio = offered_formats(kOffer, "audio");
  ASSERT_EQ(audio.size(), 5u);
  EXPECT_EQ(audio[0].payload_type, 111);
  EXPECT_EQ(audio[0].encoding, "opus");
  EXPECT_EQ(audio[0].clock_rate, 48000u);
  EXPECT_EQ(audio[0].channels, 2u);
  EXPECT_EQ(audio[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(audio[3].payload_type, 0);
  EXPECT_EQ(audio[3].encoding, "");  // no rtpmap line
  const auto video = offered_formats(kOffer, "video");
  ASSERT_EQ(video.size(), 12u);
  EXPECT_EQ(video[2].payload_type, 102);
  EXPECT_EQ(fmtp_value(video[2].fmtp, "PROFILE-LEVEL-ID"), "42001f");
  EXPECT_TRUE(offered_formats(kOffer, "text").empty());
}

TEST(SdpFormats, AnswerCodecChoice) {
  const auto video = offered_formats(kOffer, "video");
  EXPECT_EQ(choose_h264_payload(video), 102);
  EXPECT_EQ(choose_opus_payload(offered_formats(kOffer, "audio")), 111);

  auto f = [](int pt, const char* enc, const char* fmtp) { return OfferedFormat{pt, enc, 90000, 0, fmtp}; };
  struct Case {
    std::vector<OfferedFormat> formats;
    std::optional<int> want;
  };
  const Case cases[] = {
      // The listed profiles win in their order, wherever the offer puts them.
      {{f(100, "H264", "packetization-mode=1;profile-level-id=640032"),
        f(101, "h264", "profile-level-id=42E01F; packetization-mode=1")},
       101},
      {{f(100, "H264", "packetization-mode=1;profile-level-id=640029"),
        f(101, "H264", "packetization-mode=1;profile-level-id=640028")},
       101},
      // Mode 0 never, even with a preferred profile.
      {{f(100, "H264", "packetization-mode=0;profile-level-id=42001f"),
        f(101, "H264", "packetization-mode=1;profile-level-id=4d001f")},
       101},
      {{f(100, "H264", "profile-level-id=42001f")}, std::nullopt},
      {{f(96, "VP8", ""), f(98, "VP9", "profile-id=0")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_h264_payload(c.formats), c.want);

  EXPECT_EQ(choose_opus_payload(std::vector<OfferedFormat>{{120, "OPUS", 48000, 2, ""}}), 120);
  EXPECT_EQ(choose_opus_payload(std::vector<OfferedFormat>{{120, "opus", 48000, 1, ""}}), std::nullopt);
  EXPECT_EQ(choose_opus_payload(std::vector<OfferedFormat>{{9, "G722", 8000, 0, ""}}), std::nullopt);
}

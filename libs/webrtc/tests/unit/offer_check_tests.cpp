#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drovane/testing/sdp_edit.h"
#include "drovane/webrtc/offer_check.h"

using namespace drovane::webrtc;
using drovane::testing::replaced;
using drovane::testing::section;
using drovane::testing::without;

namespace {

// Offers Debian's headless Chromium made for the browser agent's page
// (receive-only video, data channels), the second after pc.restartIce().
std::string chromium_offer(const char* name = "chromium-offer") {
  std::ifstream in(std::string(DROVANE_SOURCE_DIR "/tests/fuzz/corpus/webrtc_offer/") + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(OfferCheck, ChromiumOffersPass) {
  for (const char* name : {"chromium-offer", "chromium-restart-offer"}) {
    const auto ok = check_offer(chromium_offer(name));
    ASSERT_TRUE(ok) << name << ": " << ok.error();
    EXPECT_EQ(ok->h264_payload, 102) << name;
    EXPECT_EQ(ok->max_message_size, 262144u) << name;
    ASSERT_EQ(ok->sections.size(), 2u) << name;
    EXPECT_EQ(ok->sections[0].kind, "video") << name;
    EXPECT_EQ(ok->sections[0].mid, "0") << name;
    EXPECT_EQ(ok->sections[1].kind, "application") << name;
    EXPECT_EQ(ok->sections[1].mid, "1") << name;
    EXPECT_EQ(ok->bundle, (std::vector<std::string>{"0", "1"})) << name;
  }
  // With Opus first, as a page that also takes the customer's sound offers.
  const std::string offer = chromium_offer();
  const std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n";
  const std::string with_audio = replaced(replaced(offer, "m=video", audio + "m=video"), "BUNDLE 0 1", "BUNDLE 2 0 1");
  EXPECT_TRUE(check_offer(with_audio));
  // Without a=max-message-size the browser takes 64 KiB; 0 is any size.
  EXPECT_EQ(check_offer(replaced(offer, "a=max-message-size:262144\r\n", ""))->max_message_size, 65536u);
  EXPECT_EQ(check_offer(replaced(offer, "max-message-size:262144", "max-message-size:0"))->max_message_size, 0u);
  // A bundle-only section has port 0.
  EXPECT_TRUE(check_offer(replaced(offer, "m=application 38923", "m=application 0")));
  // webrtcbin takes the session's first group line as the BUNDLE group or
  // none: behind another group, a section with port 0 is a refused one.
  const std::string lip_sync_first = replaced(offer, "a=group:BUNDLE 0 1", "a=group:LS 0 1\r\na=group:BUNDLE 0 1");
  const auto unbundled = check_offer(lip_sync_first);
  ASSERT_TRUE(unbundled) << unbundled.error();
  EXPECT_TRUE(unbundled->bundle.empty());
  const auto refused = check_offer(replaced(lip_sync_first, "m=application 38923", "m=application 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "application 거부된 미디어(port 0)");
}

TEST(OfferCheck, HostileOffersAreRefusedWithTheirFault) {
  const std::string offer = chromium_offer();
  const std::string video = section(offer, "m=video");
  const std::string data = section(offer, "m=application");
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(data.empty());
  const std::string audio_only =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
  std::string many_candidates = offer;
  for (int i = 0; i < 300; ++i)
    many_candidates += "a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";

  struct Case {
    const char* name;
    std::string sdp;
    std::string fault;
  };
  const Case cases[] = {
      {"no video", without(offer, "m=video"), "BUNDLE이 없는 mid를 가리킴: 0"},
      {"no video, bundle fixed", replaced(without(offer, "m=video"), "BUNDLE 0 1", "BUNDLE 1"), "video 없음"},
      {"audio and data, no video", replaced(offer, video, audio_only), "video 없음"},
      {"two videos",
       replaced(replaced(offer, "m=application", replaced(video, "a=mid:0", "a=mid:2") + "m=application"), "BUNDLE 0 1",
                "BUNDLE 0 1 2"),
       "video 둘 이상"},
      {"no data section", replaced(without(offer, "m=application"), "BUNDLE 0 1", "BUNDLE 0"),
       "데이터 채널(application) 없음"},
      {"two data sections", offer + replaced(data, "a=mid:1", "a=mid:2"), "application 둘 이상"},
      {"video without H.264", replaced(offer, "H264/90000", "H265/90000"), "video에 H.264(packetization-mode=1) 없음"},
      {"H.264 only in mode 0", replaced(offer, "packetization-mode=1", "packetization-mode=0"),
       "video에 H.264(packetization-mode=1) 없음"},
      {"BUNDLE names a missing section", replaced(offer, "BUNDLE 0 1", "BUNDLE 0 1 7"),
       "BUNDLE이 없는 mid를 가리킴: 7"},
      {"empty BUNDLE", replaced(offer, "BUNDLE 0 1", "BUNDLE"), "빈 BUNDLE 그룹"},
      {"BUNDLE with two spaces", replaced(offer, "BUNDLE 0 1", "BUNDLE 0  1"),
       "BUNDLE 줄 형식 오류: a=group:BUNDLE 0  1"},
      {"m-line with two spaces", replaced(offer, "m=application 38923", "m=application  38923"),
       "m= 줄 형식 오류: m=application  38923 UDP/DTLS/SCTP webrt..."},
      {"section without mid", replaced(offer, "a=mid:1\r\n", ""), "mid 없는 미디어(m=application)"},
      {"two sections, one mid", replaced(replaced(offer, "a=mid:1\r\n", "a=mid:0\r\n"), "BUNDLE 0 1", "BUNDLE 0"),
       "mid 중복: 0"},
      {"very large", offer + std::string(200 * 1024, 'x'), "offer가 너무 큼(210624바이트, 상한 131072)"},
      {"very long line", replaced(offer, "s=-", "s=" + std::string(5000, 'y')), "줄이 너무 김(5002바이트)"},
      {"too many candidates", many_candidates, "후보가 너무 많음(상한 256)"},
      {"unknown media", replaced(offer, "m=application", "m=text 9 RTP/AVP 98\r\na=mid:5\r\nm=application"),
       "받지 않는 미디어: text"},
      {"refused video", replaced(replaced(offer, "m=video 40637", "m=video 0"), "BUNDLE 0 1", "BUNDLE 1"),
       "video 거부된 미디어(port 0)"},
      {"bad port", replaced(offer, "m=video 40637", "m=video x"), "m= 줄 포트 오류: x"},
      {"bad payload type", replaced(offer, "SAVPF 96 97", "SAVPF 96 300"), "video 형식 번호 오류: 300"},
      {"short m-line", replaced(offer, video.substr(0, video.find("\r\n")), "m=video 9 RTP/SAVPF"),
       "m= 줄 형식 오류: m=video 9 RTP/SAVPF"},
      {"data section not SCTP", replaced(offer, "UDP/DTLS/SCTP webrtc-datachannel", "RTP/AVP 96"),
       "application이 SCTP 데이터 채널이 아님: RTP/AVP"},
      {"bad max-message-size", replaced(offer, "max-message-size:262144", "max-message-size:-1"),
       "max-message-size 형식 오류: -1"},
      {"no version line", offer.substr(5), "v=0으로 시작하지 않음"},
      {"NUL inside", replaced(offer, "s=-", std::string("s=\0", 3)), "offer에 NUL 문자"},
      {"control bytes in a mid are not logged", replaced(offer, "BUNDLE 0 1", "BUNDLE 0 1 \x1b[2J"),
       "BUNDLE이 없는 mid를 가리킴: ?[2J"},
      // Lines that GStreamer's parser reads otherwise than a split at line
      // feeds: it skips white space before a line (an indented BUNDLE line
      // would be webrtcbin's group, an indented m-line a second video) and
      // ends a line at a carriage return.
      {"indented BUNDLE line before the real one",
       replaced(offer, "a=group:BUNDLE 0 1", " a=group:BUNDLE 0\r\na=group:BUNDLE 0 1"),
       "공백으로 시작하는 줄:  a=group:BUNDLE 0"},
      {"indented second video section",
       replaced(offer, "m=application", " " + replaced(video, "a=mid:0\r\n", "") + "m=application"),
       "공백으로 시작하는 줄:  m=video 40637 UDP/TLS/RTP/SAVPF 96 97 9..."},
      {"tab before a line", replaced(offer, "a=mid:1\r\n", "a=mid:1\r\n\tm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"),
       "공백으로 시작하는 줄: ?m=video 9 UDP/TLS/RTP/SAVPF 102"},
      {"carriage return inside a line", replaced(offer, "a=mid:1\r\n", "a=mid:1\rx\r\n"),
       "줄 안에 제어 문자: a=mid:1?x"},
      {"tab inside an m-line",
       replaced(offer, "m=application 38923 UDP/DTLS/SCTP", "m=application 38923\tUDP/DTLS/SCTP"),
       "줄 안에 제어 문자: m=application 38923?UDP/DTLS/SCTP webrtc..."},
      {"blank before an attribute name",
       replaced(offer, "a=group:BUNDLE 0 1", "a= group:BUNDLE 0\r\na=group:BUNDLE 0 1"),
       "속성 이름 앞에 공백: a= group:BUNDLE 0"},
      {"mid without a colon", replaced(offer, "a=mid:1\r\n", "a=mid\r\na=mid:1\r\n"), "빈 mid"},
      {"two max-message-size lines",
       replaced(offer, "a=max-message-size:262144\r\n", "a=max-message-size:262144\r\na=max-message-size:1024\r\n"),
       "한 미디어에 max-message-size 둘: a=max-message-size:1024"},
  };
  for (const auto& c : cases) {
    const auto r = check_offer(c.sdp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.fault) << c.name;
  }
}

// The wrapper answering a second webrtcbin in the same process, on the real
// multi-threaded runtime: negotiation, video the agent decodes, data channels
// both ways, picture-loss requests, the generation rule and the deadlines.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/codec/h264.h"
#include "drovane/testing/coturn.h"
#include "drovane/testing/debug_folder.h"
#include "drovane/testing/files.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/wait.h"
#include "drovane/testing/webrtc_test_rig.h"
#include "drovane/testpeers/lossy_proxy.h"
#include "drovane/webrtc/offer_check.h"
#include "drovane/webrtc/peer.h"
#include "drovane/webrtc/rtcp.h"
#include "drovane/webrtc/sdp.h"
#include "webrtc_offerer.h"

using namespace drovane;
using namespace drovane::webrtc;
using namespace std::chrono_literals;
using drovane::testing::Recorder;
using drovane::testing::VideoFeeder;
using drovane::testing::wait_until;
using testpeers::WebRtcOfferer;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new drovane::testing::DebugFolder);

std::string state_log() { return drovane::testing::DebugFolder::file("drovane_webrtc_state.log"); }

struct Session {
  explicit Session(WebRtcIceConfig ice = {}, WebRtcTimeouts timeouts = {}) {
    peer = WebRtcPeer::create(rt.executor(), std::move(ice), rec.callbacks(), timeouts);
  }
  ~Session() {
    for (auto& pc : made) pc->close();
    made.clear();
    if (peer) {
      if (auto pc = peer->current_connection()) pc->close();
    }
    EXPECT_TRUE(wait_for_closed_pipelines(30s));
    rt.shutdown();
  }

  std::expected<PeerConnectionHandle, std::string> create(std::uint64_t generation) {
    auto r =
        rt.block_on([this, generation]() -> boost::asio::awaitable<std::expected<PeerConnectionHandle, std::string>> {
          co_return co_await create_peer_connection(peer, generation);
        });
    if (r) made.push_back(*r);
    return r;
  }
  std::expected<std::string, std::string> accept(const PeerConnectionHandle& pc, std::string offer) {
    return rt.block_on([pc, offer]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return co_await pc->accept_offer(offer);
    });
  }
  PeerConnectionHandle install(const PeerConnectionHandle& pc) {
    return rt.block_on([this, pc]() -> boost::asio::awaitable<PeerConnectionHandle> {
      co_return co_await peer->install_connection(pc);
    });
  }
  // A connection answered for `agent`, put in place; the answer applied when asked.
  PeerConnectionHandle answer(WebRtcOfferer& agent, std::uint64_t generation, bool apply, std::string* sdp = nullptr) {
    auto pc = create(generation);
    EXPECT_TRUE(pc) << pc.error();
    if (!pc) return nullptr;
    auto answered = accept(*pc, agent.create_offer());
    EXPECT_TRUE(answered) << answered.error() << "\n" << state_log();
    if (!answered) return nullptr;
    if (sdp) *sdp = *answered;
    install(*pc);
    if (apply) agent.apply_answer(*answered);
    return *pc;
  }

  drovane::testing::MultiThreadRuntime rt;
  Recorder rec;
  std::shared_ptr<WebRtcPeer> peer;
  std::vector<PeerConnectionHandle> made;
};

// Debian's coturn as the TURN server, on loopback, relaying to loopback.
drovane::testing::CoturnOptions turn_options() { return {.port = 3478, .user = "drovane", .password = "s3:cr@t"}; }

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace

TEST(LocalAddresses, LoopbackIsOfferedWhenItIsAllThereIs) {
  EXPECT_EQ(local_ice_addresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST(WebRtcPeer, InitialRtpStatesShareOneClockReading) {
  Session s;
  const auto video = s.peer->with_video_rtp_state([](VideoRtpState& v) { return v; });
  const auto audio = s.peer->with_audio_rtp_state([](AudioRtpState& a) { return a; });
  // Bits 32..47 of the reading are in both base timestamps, bits 8..15 in both sequences.
  EXPECT_EQ(video.base_timestamp & 0xFFFF, audio.base_timestamp >> 16);
  EXPECT_EQ(video.next_sequence & 0xFF, audio.next_sequence >> 8);
  EXPECT_FALSE(audio.continuation_valid);
  EXPECT_LE(video.start, audio.start);
  EXPECT_EQ(s.peer->stats()->start, video.start);
  EXPECT_EQ(s.peer->current_generation(), WebRtcPeer::kInitialGeneration);
  EXPECT_EQ(s.peer->current_connection(), nullptr);
}

TEST(WebRtcPeer, AnswersSendsVideoTheAgentDecodesAndCarriesChannelsBothWays) {
  Session s;
  WebRtcOfferer::Options o;
  o.offer_audio = true;
  WebRtcOfferer agent(o);
  std::string answer;
  auto pc = s.answer(agent, s.peer->current_generation(), true, &answer);
  ASSERT_TRUE(pc);
  EXPECT_EQ(s.peer->current_connection(), pc);

  // One H.264 format in mode 1 (the preferred profile, whatever the offer's
  // order) and Opus; candidates inside, UDP over IPv4 only.
  const auto video = offered_formats(answer, "video");
  ASSERT_EQ(video.size(), 1u) << answer;
  EXPECT_EQ(video[0].payload_type, 102);
  EXPECT_EQ(fmtp_value(video[0].fmtp, "packetization-mode"), "1");
  const auto audio = offered_formats(answer, "audio");
  ASSERT_EQ(audio.size(), 1u) << answer;
  EXPECT_EQ(audio[0].payload_type, 111);
  EXPECT_TRUE(std::regex_search(answer, std::regex(R"(a=ssrc:\d+ msid:drovane video\r\n)"))) << answer;
  EXPECT_TRUE(std::regex_search(answer, std::regex(R"(a=ssrc:\d+ msid:drovane-audio audio\r\n)"))) << answer;
  EXPECT_FALSE(sdp_fingerprint_line(answer).empty());
  const auto candidates = lines_with(answer, "a=candidate:");
  ASSERT_FALSE(candidates.empty()) << answer;
  for (const auto& c : candidates) {
    EXPECT_NE(c.find(" UDP "), std::string::npos) << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }

  ASSERT_TRUE(agent.wait_connected(30s));
  {
    VideoFeeder feeder(s.peer, s.rec);
    ASSERT_TRUE(agent.wait_frames(60, 60s)) << agent.frames();
  }
  EXPECT_EQ(agent.picture_size(), std::make_pair(320, 240));
  EXPECT_EQ(agent.received_payload_type(), 102);
  // The connected state asked for a key picture at once and again a second later.
  EXPECT_TRUE(wait_until([&] { return s.rec.keyframe_times().size() >= 2; }, 5s, 20ms));

  // The agent's channels: registered, and their messages routed by label.
  ASSERT_TRUE(wait_until(
      [&] { return s.peer->is_data_channel_registered("control") && is_data_channel_registered(*s.peer, "chat"); }, 20s,
      20ms));
  EXPECT_FALSE(s.peer->is_data_channel_registered("file"));
  ASSERT_TRUE(agent.send_text("chat", "안녕하세요"));
  ASSERT_TRUE(agent.send_binary("control", {17, 3}));
  ASSERT_TRUE(wait_until([&] { return s.rec.message_count() >= 2; }, 10s, 20ms));
  {
    // Channels are separate streams: their messages may come in either order.
    std::lock_guard lk(s.rec.mu);
    const std::string hello = "안녕하세요";
    std::map<std::string, std::vector<std::uint8_t>> by_label(s.rec.messages.begin(), s.rec.messages.end());
    EXPECT_EQ(by_label.size(), 2u);
    EXPECT_EQ(by_label["chat"], std::vector<std::uint8_t>(hello.begin(), hello.end()));
    EXPECT_EQ(by_label["control"], (std::vector<std::uint8_t>{17, 3}));
  }
  const auto stats = take_stats_snapshot(*s.peer);
  EXPECT_EQ(stats.agent_messages, 2u);
  EXPECT_TRUE(stats.agent_message_age_ms);

  // And back: text on "chat", bytes on "control".
  ASSERT_TRUE(s.peer->data_channel("chat")->send_text("반갑습니다"));
  ASSERT_TRUE(s.peer->data_channel("control")->send_binary(std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(agent.wait_messages(2, 10s));
  for (const auto& m : agent.messages()) {
    if (m.label == "chat") {
      EXPECT_TRUE(m.text);
      EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), "반갑습니다");
    } else {
      EXPECT_EQ(m.label, "control");
      EXPECT_FALSE(m.text);
      EXPECT_EQ(m.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    }
  }

  // The agent's receiver reports reach the statistics.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto st = take_stats_snapshot(*s.peer);
        return st.rtcp_count >= 2 && st.report_present;
      },
      15s, 20ms));

  const std::string log = state_log();
  EXPECT_NE(log.find("pc state: connected (세대 1)"), std::string::npos) << log;
  EXPECT_NE(log.find("ice state: "), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(선택 경로: 127\.0\.0\.1:\d+\(host\) ↔ 127\.0\.0\.1:\d+\(host\))")))
      << log;
}

TEST(WebRtcPeer, PictureLossRequestsReachTheKeyFrameCallbackAtMostOncePer400ms) {
  Session s;
  WebRtcOfferer agent;
  ASSERT_TRUE(s.answer(agent, s.peer->current_generation(), true));
  ASSERT_TRUE(agent.wait_connected(30s));
  VideoFeeder feeder(s.peer, s.rec);
  ASSERT_TRUE(agent.wait_frames(5, 30s));
  // Past the two requests of the connected state.
  std::this_thread::sleep_for(1500ms);
  const auto before = take_stats_snapshot(*s.peer);
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t log_start = state_log().size();  // the log is the whole process's
  for (int i = 0; i < 25; ++i) {
    agent.request_key_frame(i % 2 == 1);  // picture-loss indications and full intra requests
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto after = take_stats_snapshot(*s.peer);
  const std::uint64_t requests = after.picture_loss_count - before.picture_loss_count;
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (auto t : s.rec.keyframe_times())
    if (t >= t0) accepted.push_back(t);
  ASSERT_GE(requests, 4u);
  ASSERT_GE(accepted.size(), 2u);
  EXPECT_LT(accepted.size(), requests);
  // The gaps are read from the log's acceptance times: the callback also
  // serves the two requests of the connected state, whose second one can come
  // late on a loaded machine and land between two accepted indications.
  const std::string log = state_log().substr(log_start);
  std::vector<double> accepted_at;
  const std::regex accepted_line(R"(t=(\d+\.\d{3}) rtcp: PLI/FIR → keyframe)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), accepted_line); it != std::sregex_iterator(); ++it)
    accepted_at.push_back(std::stod((*it)[1].str()));
  ASSERT_GE(accepted_at.size(), 2u) << log;
  for (std::size_t i = 1; i < accepted_at.size(); ++i)
    EXPECT_GE(accepted_at[i] - accepted_at[i - 1], 0.399) << i << "\n" << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(t=\d+\.\d{3} rtcp: PLI/FIR → keyframe)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(t=\d+\.\d{3} rtcp: PLI/FIR 무시\(직전 수락 \d+ms 전\))"))) << log;
}

TEST(WebRtcPeer, OnlyTheConnectionInPlaceEndsTheSession) {
  Session s;
  // Generation 1 whose agent is gone: its checks fail after a while.
  auto gone = std::make_unique<WebRtcOfferer>();
  auto pc1 = s.answer(*gone, 1, false);
  ASSERT_TRUE(pc1);
  gone.reset();
  // Generation 2 replaces it before that.
  WebRtcOfferer agent2;
  auto pc2 = s.answer(agent2, 2, true);
  ASSERT_TRUE(pc2);
  EXPECT_EQ(s.peer->current_generation(), 2u);
  ASSERT_TRUE(wait_until([&] { return pc1->state() == PeerConnectionState::Failed; }, 90s, 20ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.rec.dead_count(), 0);

  // The connection in place failing ends the session.
  gone = std::make_unique<WebRtcOfferer>();
  auto pc3 = s.answer(*gone, 3, false);
  gone.reset();
  ASSERT_TRUE(pc3);
  ASSERT_TRUE(wait_until([&] { return s.rec.dead_count() == 1; }, 90s, 20ms));
  EXPECT_EQ(pc3->state(), PeerConnectionState::Failed);

  // One that failed before it was put in place reports itself when it is.
  gone = std::make_unique<WebRtcOfferer>();
  auto pc4 = s.create(4);
  ASSERT_TRUE(pc4);
  ASSERT_TRUE(s.accept(*pc4, gone->create_offer()));
  gone.reset();
  ASSERT_TRUE(wait_until([&] { return (*pc4)->state() == PeerConnectionState::Failed; }, 90s, 20ms));
  EXPECT_EQ(s.rec.dead_count(), 1);
  EXPECT_EQ(s.install(*pc4), pc3);
  EXPECT_EQ(s.rec.dead_count(), 2);
}

// The agent's candidates left out of the offer and the answer's replaced by a
// proxy in front of the wrapper: every packet between them goes through it.
std::string with_candidate(const std::string& sdp, const std::string& candidate = "") {
  std::string out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("a=candidate:")) continue;
    out += line + "\n";
    if (line.starts_with("a=mid:") && !candidate.empty()) out += candidate + "\r\n";
  }
  return out;
}

TEST(WebRtcPeer, AgentThatFallsSilentFailsTheConnectionThroughTheConsentChecks) {
  Session s;
  WebRtcOfferer agent;
  auto pc = s.create(1);
  ASSERT_TRUE(pc);
  auto answer = s.accept(*pc, with_candidate(agent.create_offer()));
  ASSERT_TRUE(answer) << answer.error();
  s.install(*pc);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*answer, m, std::regex(R"(a=candidate:\S+ 1 UDP \d+ (\S+) (\d+) typ host)")))
      << *answer;
  auto proxy = testpeers::LossyUdpProxy::start(
      {boost::asio::ip::make_address(m[1].str()), static_cast<unsigned short>(std::stoi(m[2].str()))}, {});
  ASSERT_TRUE(proxy) << proxy.error();
  agent.apply_answer(with_candidate(*answer, fmt::format("a=candidate:1 1 UDP 2130706431 127.0.0.1 {} typ host",
                                                         (*proxy)->client_side_addr().port())));
  ASSERT_TRUE(agent.wait_connected(30s));
  ASSERT_TRUE(wait_until([&] { return (*pc)->state() == PeerConnectionState::Connected; }, 30s, 20ms));

  // The agent stops answering without a word (no DTLS or SCTP close).
  (*proxy)->set_drop(1.0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return s.rec.dead_count() == 1; }, 90s, 50ms));
  EXPECT_EQ((*pc)->state(), PeerConnectionState::Failed);
  std::cerr << "silent agent noticed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
}

TEST(WebRtcPeer, ChannelOpenedAgainUnderItsLabelReplacesTheRegisteredOne) {
  Session s;
  WebRtcOfferer agent;
  ASSERT_TRUE(s.answer(agent, 1, true));
  ASSERT_TRUE(wait_until([&] { return s.peer->is_data_channel_registered("chat"); }, 30s, 20ms));
  const auto first = s.peer->data_channel("chat");
  agent.open_channel("chat");
  ASSERT_TRUE(agent.wait_channel_open("chat", 20s));
  ASSERT_TRUE(wait_until([&] { return s.peer->data_channel("chat") != first; }, 20s, 20ms));
  // Sends go to the later channel, which the agent now uses.
  ASSERT_TRUE(s.peer->data_channel("chat")->send_text("두 번째"));
  ASSERT_TRUE(agent.wait_messages(1, 10s));
  EXPECT_EQ(agent.messages()[0].label, "chat");
}

TEST(WebRtcPeer, GatheringPastItsDeadlineEndsTheAttempt) {
  // A TURN server that never answers holds the gathering up.
  WebRtcIceConfig ice;
  ice.urls = {"turn:127.0.0.1:9"};
  ice.credentials = IceCredentials{"u", "p"};
  WebRtcTimeouts t;
  t.gathering = 500ms;
  Session s(ice, t);
  WebRtcOfferer agent;
  auto pc = s.create(1);
  ASSERT_TRUE(pc);
  const auto r = s.accept(*pc, agent.create_offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ICE 후보 수집 시간 초과");
}

TEST(WebRtcPeer, UnansweredStunServerCostsTheGatheringSecondsNotHalfAMinute) {
  WebRtcIceConfig ice;
  ice.urls = {"stun:127.0.0.1:9"};
  Session s(ice);
  WebRtcOfferer agent;
  auto pc = s.create(1);
  ASSERT_TRUE(pc);
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = s.accept(*pc, agent.create_offer());
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_FALSE(lines_with(*r, "typ host").empty());
}

TEST(WebRtcPeer, FirstAnsweringStunServerGivesTheAnswerItsReflexiveCandidateSoon) {
  // The test gate's STUN service answers the ICE agent's classic requests,
  // as a server would for a client behind a NAT (on loopback a reflexive
  // address equal to the host one would be left out as redundant); the first
  // configured server is dead. Its probe costs 500 ms and the answer comes
  // in about a second, where handing the dead server to the ICE agent would
  // cost its whole retransmission schedule (about 6 s): the bound leaves room
  // for a loaded machine and still tells the two apart.
  drovane::testing::TestGateProcess gate({.extra_args = {"--stun-port", "0", "--stun-nat-host", "127.0.0.7"}});
  const int port = gate.ready().at("stun_port").get<int>();
  WebRtcIceConfig ice;
  ice.urls = {"stun:127.0.0.1:9", "stun:127.0.0.1:" + std::to_string(port)};
  Session s(ice);
  WebRtcOfferer agent;
  const std::string offer = agent.create_offer();
  const auto t0 = std::chrono::steady_clock::now();
  auto pc = s.create(1);
  ASSERT_TRUE(pc) << pc.error();
  const auto answer = s.accept(*pc, offer);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const auto reflexive = lines_with(*answer, " typ srflx");
  ASSERT_FALSE(reflexive.empty()) << *answer;
  EXPECT_NE(reflexive[0].find(" 127.0.0.7 "), std::string::npos) << reflexive[0];
  const std::string log = state_log();
  EXPECT_NE(log.find("STUN 서버 응답 없음: stun:127.0.0.1:9 "), std::string::npos) << log;
  EXPECT_NE(log.find("STUN 서버: stun:127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << log;
}

TEST(WebRtcPeer, TextThatIsNoOfferIsRefused) {
  Session s;
  auto pc = s.create(1);
  ASSERT_TRUE(pc);
  for (const char* bad : {"", "hello", "m=video 9 RTP/AVP 96\r\n"}) {
    const auto r = s.accept(*pc, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "SDP offer가 아님");
  }
}

// Offers that crashed webrtcbin or tripped its assertions (no video for the
// video track, a second video, no data section, a BUNDLE group naming what
// is not there, also where only GStreamer's parser reads an offer so) never
// reach it: the connection refuses them untouched and then answers a sound
// offer as if nothing had come before.
TEST(WebRtcPeer, HostileOffersNeverReachTheStack) {
  Session s;
  WebRtcOfferer::Options o;
  o.offer_audio = true;
  WebRtcOfferer agent(o);
  const std::string offer = agent.create_offer();
  auto cut = [&](std::string_view kind) {
    // The offer without its first section of that kind.
    const auto begin = offer.find(std::string("m=") + std::string(kind));
    const auto end = offer.find("\r\nm=", begin);
    std::string out = offer;
    out.erase(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
    return out;
  };
  auto with_bundle = [&](std::string sdp, std::string_view extra) {
    const auto at = sdp.find("a=group:BUNDLE ") + std::string_view("a=group:BUNDLE ").size();
    sdp.insert(at, std::string(extra) + " ");
    return sdp;
  };
  auto insert_before = [&](std::string_view at, std::string_view text) {
    std::string out = offer;
    out.insert(out.find(at), text);
    return out;
  };
  const std::string no_video = cut("video");
  const std::string no_data = cut("application");
  // Indented lines, which GStreamer's parser reads as lines of their own: a
  // BUNDLE group before the real one, a second video section.
  const std::string indented_bundle = insert_before("a=group:BUNDLE ", " a=group:BUNDLE nowhere\r\n");
  const std::string indented_video = insert_before("m=application", " m=video 9 UDP/TLS/RTP/SAVPF 96\r\n");
  const std::string hostile[] = {no_video,
                                 no_data,
                                 with_bundle(offer, "nowhere"),
                                 std::regex_replace(offer, std::regex("H264/90000"), "H265/90000"),
                                 indented_bundle,
                                 indented_video};
  auto pc = s.create(1);
  ASSERT_TRUE(pc);
  for (const auto& bad : hostile) {
    const auto r = s.accept(*pc, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), check_offer(bad).error());
  }
  EXPECT_TRUE((*pc)->remote_description().empty());

  const auto answered = s.accept(*pc, offer);
  ASSERT_TRUE(answered) << answered.error();
  s.install(*pc);
  agent.apply_answer(*answered);
  ASSERT_TRUE(agent.wait_connected(30s));
  VideoFeeder feeder(s.peer, s.rec);
  EXPECT_TRUE(agent.wait_frames(10, 60s)) << agent.frames();
}

// The answer tells the browser to send at most 64 KiB per message (webrtcbin
// hands larger ones on in pieces), while webrtcbin itself may send up to the
// browser's own limit: with an agent that takes 256 KiB, a message above the
// old 64 KiB goes out whole.
TEST(WebRtcPeer, AnswerNamesTheMessageLimitAndLargerMessagesGoOut) {
  Session s;
  WebRtcOfferer agent;
  std::string offer = std::regex_replace(agent.create_offer(), std::regex("a=max-message-size:[0-9]*\r\n"), "");
  offer = std::regex_replace(offer, std::regex("(m=application[^\r]*\r\n)"), "$1a=max-message-size:262144\r\n");
  auto pc = s.create(1);
  ASSERT_TRUE(pc);
  const auto answered = s.accept(*pc, offer);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(lines_with(*answered, "a=max-message-size:"), std::vector<std::string>{"a=max-message-size:65536\r"})
      << *answered;
  s.install(*pc);
  agent.apply_answer(*answered);
  ASSERT_TRUE(agent.wait_connected(30s));
  ASSERT_TRUE(wait_until([&] { return s.peer->is_data_channel_registered("control"); }, 20s, 20ms));
  auto control = s.peer->data_channel("control");
  EXPECT_EQ(control->max_message_size(), kSendMaxMessageSize);
  ASSERT_TRUE(wait_until([&] { return control->is_open(); }, 20s, 20ms));
  std::vector<std::uint8_t> big(kSendMaxMessageSize);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(control->send_binary(big));
  EXPECT_FALSE(control->send_binary(std::vector<std::uint8_t>(kSendMaxMessageSize + 1)));
  // The agent is webrtcbin too: it receives the message in pieces, in order.
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(wait_until(
      [&] {
        got.clear();
        for (const auto& m : agent.messages()) got.insert(got.end(), m.bytes.begin(), m.bytes.end());
        return got.size() >= big.size();
      },
      20s, 20ms));
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(wait_until([&] { return control->buffered_amount() == 0; }, 10s, 20ms));
}

TEST(WebRtcPeer, RelayOnlyConnectionGoesThroughTheTurnServer) {
  drovane::testing::Coturn turn(turn_options());
  ASSERT_TRUE(turn.wait_ready(60s));
  WebRtcIceConfig ice;
  ice.urls = {turn.turn_url()};
  ice.credentials = IceCredentials{turn.options().user, turn.options().password};
  ice.relay_only = true;
  Session s(ice);
  WebRtcOfferer agent;
  std::string answer;
  ASSERT_TRUE(s.answer(agent, 1, true, &answer)) << turn.log();
  const auto candidates = lines_with(answer, "a=candidate:");
  ASSERT_FALSE(candidates.empty()) << answer << turn.log();
  for (const auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  ASSERT_TRUE(agent.wait_connected(60s)) << turn.log();
  VideoFeeder feeder(s.peer, s.rec);
  ASSERT_TRUE(agent.wait_frames(30, 60s)) << agent.frames();
  EXPECT_TRUE(std::regex_search(state_log(), std::regex(R"(선택 경로: 127\.0\.0\.1:\d+\(relay\) ↔ )"))) << state_log();
}

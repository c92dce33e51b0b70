// The browser road's sinks and tasks against a real peer connection: the
// wrapper answers an offering webrtcbin in the same process (the agent's page
// in small), and what the sinks take reaches the agent's data channels and
// its H.264 decoder.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/codec/h264.h"
#include "drovane/testing/debug_folder.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/wait.h"
#include "drovane/testing/webrtc_test_rig.h"
#include "drovane/webrtc/stats.h"
#include "webrtc/webrtc_sinks.h"
#include "webrtc_offerer.h"

using namespace drovane;
using namespace drovane::target;
using namespace std::chrono_literals;
using drovane::testing::wait_until;
using drovane::testpeers::WebRtcOfferer;
using Bytes = std::vector<uint8_t>;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new drovane::testing::DebugFolder);

// The wrapper with its connection answered for `agent` and put in place.
struct Connected {
  explicit Connected(WebRtcOfferer& agent) {
    peer = webrtc::WebRtcPeer::create(rt.executor(), {}, rec.callbacks());
    auto pc = rt.block_on([this]() -> boost::asio::awaitable<std::expected<webrtc::PeerConnectionHandle, std::string>> {
      co_return co_await webrtc::create_peer_connection(peer, peer->current_generation());
    });
    EXPECT_TRUE(pc) << pc.error();
    if (!pc) return;
    const std::string offer = agent.create_offer();
    auto answer = rt.block_on([&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return co_await (*pc)->accept_offer(offer);
    });
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return;
    rt.block_on([&]() -> boost::asio::awaitable<webrtc::PeerConnectionHandle> {
      co_return co_await peer->install_connection(*pc);
    });
    agent.apply_answer(*answer);
  }
  ~Connected() {
    if (auto pc = peer->current_connection()) pc->close();
    EXPECT_TRUE(webrtc::wait_for_closed_pipelines(30s));
    rt.shutdown();
  }

  drovane::testing::MultiThreadRuntime rt;
  drovane::testing::Recorder rec;
  std::shared_ptr<webrtc::WebRtcPeer> peer;
};

}  // namespace

TEST(WebRtcSinksOnAPeer, DataSinkWritesByLabelChatAsTextAndDropsWhatHasNoChannel) {
  WebRtcOfferer agent;  // opens "control" and "chat", never "file"
  Connected s(agent);
  ASSERT_TRUE(agent.wait_connected(60s));
  ASSERT_TRUE(wait_until(
      [&] { return s.peer->is_data_channel_registered("control") && s.peer->is_data_channel_registered("chat"); }, 30s,
      20ms));
  ASSERT_TRUE(agent.wait_channel_open("control", 30s));
  ASSERT_TRUE(agent.wait_channel_open("chat", 30s));

  auto sink = start_webrtc_data_sink(s.rt.executor(), s.peer);
  using protocol::ChannelId;
  sink->send(ChannelId::File, Bytes{1, 2, 3});                     // no "file" channel: dropped
  sink->send(ChannelId::Chat, Bytes{0x68, 0x69, 0xFF});            // text, the bad byte replaced
  sink->send(ChannelId::Control, Bytes{17, 3});                    // binary
  sink->send(ChannelId::Audio, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});  // to the track, not a channel
  sink->send(ChannelId::Chat, Bytes{0xEC, 0x95, 0x88});
  ASSERT_TRUE(agent.wait_messages(3, 30s));
  std::this_thread::sleep_for(500ms);  // room for anything that should not come
  const auto got = agent.messages();
  ASSERT_EQ(got.size(), 3u);
  std::vector<WebRtcOfferer::Message> chat, control;
  for (const auto& m : got) (m.label == "chat" ? chat : control).push_back(m);
  ASSERT_EQ(chat.size(), 2u);
  ASSERT_EQ(control.size(), 1u);
  // One channel keeps its order.
  EXPECT_TRUE(chat[0].text);
  EXPECT_EQ(std::string(chat[0].bytes.begin(), chat[0].bytes.end()), "hi\xEF\xBF\xBD");
  EXPECT_EQ(std::string(chat[1].bytes.begin(), chat[1].bytes.end()), "안");
  EXPECT_EQ(control[0].label, "control");
  EXPECT_FALSE(control[0].text);
  EXPECT_EQ(control[0].bytes, (Bytes{17, 3}));
}

// What the browser cannot take is refused with a log line instead of being
// lost inside the stack; a burst far beyond what the stack buffers arrives
// whole and in order, each send waiting for the channel to drain.
TEST(WebRtcSinksOnAPeer, MessagesOverTheAgentsLimitAreLoggedAndABurstArrivesWhole) {
  WebRtcOfferer agent;
  Connected s(agent);
  ASSERT_TRUE(agent.wait_connected(60s));
  ASSERT_TRUE(wait_until([&] { return s.peer->is_data_channel_registered("control"); }, 30s, 20ms));
  ASSERT_TRUE(agent.wait_channel_open("control", 30s));
  const std::uint64_t limit = s.peer->data_channel("control")->max_message_size();
  ASSERT_GT(limit, 0u);
  ASSERT_LE(limit, webrtc::kSendMaxMessageSize);

  // What the stack holds unsent never grows far past the mark the sends wait on.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> most_buffered{0};
  std::thread sampler([&] {
    auto control = s.peer->data_channel("control");
    while (sampling) {
      most_buffered = std::max<std::uint64_t>(most_buffered, control->buffered_amount());
      std::this_thread::sleep_for(1ms);
    }
  });

  auto sink = start_webrtc_data_sink(s.rt.executor(), s.peer);
  using protocol::ChannelId;
  sink->send(ChannelId::Control, Bytes(limit + 1, 0xAB));
  constexpr int kBurst = 160;
  for (int i = 0; i < kBurst; ++i) {
    Bytes m(limit, static_cast<uint8_t>(i));
    m[0] = 0x55;
    sink->send(ChannelId::Control, m);
  }
  const bool all = agent.wait_messages(kBurst, 120s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(all) << agent.messages().size();
  EXPECT_LE(most_buffered, kChannelBufferHigh + limit);
  EXPECT_GT(most_buffered, 0u);
  const auto got = agent.messages();
  ASSERT_EQ(got.size(), std::size_t{kBurst});
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(got[i].bytes.size(), limit) << i;
    EXPECT_EQ(got[i].bytes[0], 0x55) << i;
    EXPECT_EQ(got[i].bytes.back(), static_cast<uint8_t>(i)) << i;
  }
  const std::string refused =
      fmt::format("main|(webrtc)control 메시지 {}바이트 > 브라우저 한도 {}바이트 → 보내지 않음", limit + 1, limit);
  EXPECT_TRUE(drovane::testing::DebugFolder::app_log_has(refused)) << refused;
}

TEST(WebRtcSinksOnAPeer, VideoSinkCarriesEncodedPicturesTheAgentDecodes) {
  WebRtcOfferer agent;
  Connected s(agent);
  ASSERT_TRUE(agent.wait_connected(60s));

  auto video = start_webrtc_video_sink(s.rt.executor(), s.peer);
  auto enc = codec::create_h264_encoder(30.0f, 800'000, 1, 640, 360);
  ASSERT_TRUE(enc);
  codec::CapturedFrame frame;
  frame.width = 640, frame.height = 360, frame.stride = 640 * 4;
  frame.pixels.resize(640 * 360 * 4);
  const auto start_stats = webrtc::take_stats_snapshot(*s.peer);
  bool want_key = true;
  for (int n = 0; n < 600 && agent.frames() < 40; ++n) {
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
      frame.pixels[i] = static_cast<uint8_t>(i / 4 % 640 + n * 3);
      frame.pixels[i + 1] = static_cast<uint8_t>(n * 5);
      frame.pixels[i + 2] = 0x40;
      frame.pixels[i + 3] = 255;
    }
    // A picture the sink dropped asks for a key picture, as the capture
    // loop would take it; every second one anyway, for a decoder that
    // started late.
    want_key = video->take_keyframe_request() || want_key || n % 30 == 0;
    auto out = codec::encode_frame(*enc, frame, want_key);
    ASSERT_TRUE(out);
    if (*out) {
      video->send_frame(static_cast<uint32_t>(n), (*out)->data, (*out)->key, 0);
      want_key = false;
    }
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(agent.wait_frames(40, 60s)) << agent.frames();
  EXPECT_EQ(agent.picture_size(), std::make_pair(640, 360));
  const auto st = webrtc::take_stats_snapshot(*s.peer);
  EXPECT_GE(st.frames - start_stats.frames, 40u);
  EXPECT_GT(st.packets - start_stats.packets, st.frames - start_stats.frames);
  EXPECT_GT(st.bytes, start_stats.bytes);
  EXPECT_EQ(st.write_failures, 0u);
}

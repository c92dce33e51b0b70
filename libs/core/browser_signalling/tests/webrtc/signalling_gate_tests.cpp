// The WebRTC road through the test gate: the target's signalling session on
// the worker's kind of runtime, the test gate relaying the browser road, and
// the agent's browser page as a separate program (its own process, so its
// own DTLS certificate) that decodes the video with openh264dec.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drovane/base/log.h"
#include "drovane/core/browser_signalling.h"
#include "drovane/core/errors.h"
#include "drovane/testing/debug_folder.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/peer_process.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/webrtc_test_rig.h"

using namespace drovane;
using namespace drovane::core;
using namespace std::chrono_literals;
using drovane::testing::PeerProcess;
using drovane::testing::Recorder;
using drovane::testing::TestGateProcess;
using drovane::testing::VideoFeeder;
using nlohmann::json;

namespace {

using drovane::testing::DebugFolder;
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DebugFolder);

bool app_log_has(const std::string& line) { return DebugFolder::app_log_has(line); }
std::string state_log() { return DebugFolder::file("drovane_webrtc_state.log"); }

constexpr const char* kKey = "482913";
// Until the agent program's first offer has been answered: it starts
// GStreamer and gathers its candidates first, which under ThreadSanitizer on a
// busy machine took over a minute.
constexpr auto kStartLimit = 180s;

TestGateProcess::Options gate_options(json script = json::object()) {
  TestGateProcess::Options o;
  o.port = 0;
  o.script = std::move(script);
  o.extra_args = {"--browser-signalling"};
  return o;
}

// The target's side: the signalling session on the multi-threaded runtime,
// with a video source that starts once the first answer is out.
struct Target {
  explicit Target(const TestGateProcess& gate) {
    setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
    BrowserSignallingParams p;
    p.signal_url = "wss://127.0.0.1:" + std::to_string(gate.port());
    p.key = kKey;
    p.runtime = rt.executor();
    p.callbacks = rec.callbacks();
    p.on_started = [this](std::shared_ptr<webrtc::WebRtcPeer> peer) {
      std::lock_guard lk(mu);
      this->peer = peer;
      feeder = std::make_unique<VideoFeeder>(peer, rec);
      started.set_value();
    };
    p.on_signalling_closed = [this] { closed = true; };
    auto run = [p = std::move(p)]() mutable -> boost::asio::awaitable<std::expected<void, CoreError>> {
      co_return co_await run_browser_signalling(std::move(p));
    };
    result = boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(run), boost::asio::use_future);
  }
  ~Target() {
    std::unique_ptr<VideoFeeder> f;
    std::shared_ptr<webrtc::WebRtcPeer> pr;
    {
      std::lock_guard lk(mu);
      f = std::move(feeder);
      pr = peer;
    }
    f.reset();
    if (pr)
      if (auto pc = pr->current_connection()) pc->close();
    EXPECT_TRUE(webrtc::wait_for_closed_pipelines(30s));
    rt.shutdown();
  }
  std::shared_ptr<webrtc::WebRtcPeer> the_peer() {
    std::lock_guard lk(mu);
    return peer;
  }

  drovane::testing::MultiThreadRuntime rt;
  Recorder rec;
  std::mutex mu;
  std::shared_ptr<webrtc::WebRtcPeer> peer;
  std::unique_ptr<VideoFeeder> feeder;
  std::promise<void> started;
  std::atomic<bool> closed{false};
  std::future<std::expected<void, CoreError>> result;
};

PeerProcess start_agent(const TestGateProcess& gate, std::vector<std::string> scenario) {
  std::vector<std::string> args = {DROVANE_BINARY_DIR "/tests/peers/webrtc_agent/drovane-webrtc-test-agent", "--gate",
                                   "wss://127.0.0.1:" + std::to_string(gate.port()), "--key", kKey};
  args.insert(args.end(), scenario.begin(), scenario.end());
  return PeerProcess(args);
}

}  // namespace

TEST(BrowserRoad, AgentThroughTheGateDecodesSixtyFramesAndItsPictureLossIsGated) {
  TestGateProcess gate(gate_options());
  Target target(gate);
  PeerProcess agent = start_agent(gate, {"--frames", "60", "--pli", "24", "--pli-gap", "100", "--diag",
                                         "ice gathering done", "--chat", "안녕하세요", "--hold-ms", "1500"});
  ASSERT_TRUE(agent.started());
  ASSERT_EQ(target.started.get_future().wait_for(kStartLimit), std::future_status::ready);
  ASSERT_TRUE(agent.wait_for_line("answered", 60s));
  ASSERT_TRUE(agent.wait_for_line("connected", 60s));
  const auto frames = agent.wait_for_line("frames ", 120s);
  ASSERT_TRUE(frames) << (agent.lines().empty() ? "" : agent.lines().back());
  EXPECT_TRUE(std::regex_match(*frames, std::regex(R"(frames (6\d|[7-9]\d|\d{3,}) 320x240 pt=102)"))) << *frames;
  const auto t0 = std::chrono::steady_clock::now();
  const auto before = webrtc::take_stats_snapshot(*target.the_peer());
  ASSERT_TRUE(agent.wait_for_line("pli-sent", 60s));
  ASSERT_TRUE(agent.wait_for_line("done", 60s));
  EXPECT_EQ(agent.wait_exit(60s), 0);  // its exit (and leak check) is slow on a busy machine

  // The agent's key-picture requests: at most one accepted per 400 ms.
  const auto after = webrtc::take_stats_snapshot(*target.the_peer());
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (auto t : target.rec.keyframe_times())
    if (t >= t0) accepted.push_back(t);
  EXPECT_GE(after.picture_loss_count - before.picture_loss_count, 4u);
  ASSERT_GE(accepted.size(), 2u);
  EXPECT_LT(accepted.size(), after.picture_loss_count - before.picture_loss_count);
  for (std::size_t i = 1; i < accepted.size(); ++i) EXPECT_GE(accepted[i] - accepted[i - 1], 395ms) << i;

  // The agent's channels, its chat line and its diagnostics.
  EXPECT_TRUE(target.the_peer()->is_data_channel_registered("control"));
  EXPECT_TRUE(target.the_peer()->is_data_channel_registered("chat"));
  {
    std::lock_guard lk(target.rec.mu);
    const std::string hello = "안녕하세요";
    ASSERT_FALSE(target.rec.messages.empty());
    EXPECT_EQ(target.rec.messages[0],
              std::make_pair(std::string("chat"), std::vector<std::uint8_t>(hello.begin(), hello.end())));
  }
  EXPECT_TRUE(app_log_has("main|(webrtc)브라우저 진단: ice gathering done"));

  // What the gate saw from the target: the join, the answer, then the first
  // heartbeat at once.
  std::vector<std::string> types;
  for (const auto& m : gate.received_messages())
    if (m.value("key", "") == kKey && m.at("type") != "webrtc_offer" && m.at("type") != "webrtc_ice")
      types.push_back(m.at("type"));
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "webrtc_join");
  EXPECT_EQ(types[1], "webrtc_answer");
  EXPECT_EQ(types[2], "session_heartbeat");

  // The gate going away ends the session through on_signalling_closed.
  gate.stop();
  ASSERT_EQ(target.result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(target.result.get());
  EXPECT_TRUE(target.closed);
  EXPECT_EQ(target.rec.dead_count(), 0);
}

TEST(BrowserRoad, RestartOfferKeepsTheConnectionNewBrowserConnectionReplacesIt) {
  TestGateProcess gate(gate_options());
  Target target(gate);
  PeerProcess first = start_agent(gate, {"--frames", "30", "--reoffer", "--hold-ms", "60000"});
  ASSERT_EQ(target.started.get_future().wait_for(kStartLimit), std::future_status::ready);
  const auto first_offer = first.wait_for_line("offered ", 60s);
  ASSERT_TRUE(first_offer);
  ASSERT_TRUE(first.wait_for_line("frames ", 120s));
  // The same connection offers again: an ICE restart this stack cannot do;
  // the old path keeps carrying the video.
  ASSERT_TRUE(first.wait_for_line("reoffered", 30s));
  ASSERT_TRUE(first.wait_for_line("frames ", 120s));
  EXPECT_TRUE(app_log_has("main|(webrtc)재협상 실패: renegotiate: ICE 재시작 미지원(webrtcbin 1.22)"));
  EXPECT_EQ(target.the_peer()->current_generation(), 1u);

  // A new browser connection (another program, another certificate).
  PeerProcess second = start_agent(gate, {"--frames", "30", "--hold-ms", "1000"});
  const auto second_offer = second.wait_for_line("offered ", 60s);
  ASSERT_TRUE(second_offer);
  EXPECT_NE(*second_offer, *first_offer);
  ASSERT_TRUE(second.wait_for_line("answered", 60s));
  const auto frames = second.wait_for_line("frames ", 120s);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(std::regex_search(*frames, std::regex(R"( 320x240 pt=102$)"))) << *frames;
  EXPECT_EQ(second.wait_exit(60s), 0);
  const auto peer = target.the_peer();
  EXPECT_EQ(peer->current_generation(), 2u);
  EXPECT_EQ(peer->current_connection()->generation(), 2u);
  EXPECT_TRUE(app_log_has("main|(webrtc)복구 answer 송신 — 새 경로 찾는 중"));
  const std::string state = state_log();
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(연결 교체: 브라우저 새 연결 offer\(후보 [1-9]\d*개\) → 세대 2)")))
      << state;
  EXPECT_NE(state.find("pc state: connected (세대 2)"), std::string::npos) << state;
  // The replaced connection was closed; it does not end the session.
  EXPECT_EQ(target.rec.dead_count(), 0);
  first.stop();
}

TEST(BrowserRoad, GateRefusingTheJoinEndsTheStartWithItsReason) {
  json script = {{"rules",
                  {{{"match", {{"type", "webrtc_join"}}},
                    {"actions", {{{"send", {{"type", "error"}, {"reason", "unknown_or_closed_key"}}}}}}}}}};
  TestGateProcess gate(gate_options(script));
  Target target(gate);
  ASSERT_EQ(target.result.wait_for(30s), std::future_status::ready);
  const auto r = target.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Rejected);
  EXPECT_EQ(r.error().text, "unknown_or_closed_key");
  EXPECT_FALSE(target.closed);
}

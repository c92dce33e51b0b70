// The signalling session on a scripted gate link with its own clock: the
// offer wait, the heartbeats, the browser's messages and recovery offers. The
// peer connections are real (webrtcbin), answering offers of a second
// webrtcbin in this process; the runtime is the worker's multi-threaded kind.
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drovane/base/log.h"
#include "drovane/core/browser_signalling.h"
#include "drovane/core/errors.h"
#include "drovane/testing/debug_folder.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/regex.h"
#include "drovane/webrtc/sdp.h"
#include "webrtc_offerer.h"

using namespace drovane;
using namespace drovane::core;
using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

using drovane::testing::DebugFolder;
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DebugFolder);

std::vector<std::string> app_log() { return DebugFolder::app_log(); }
bool app_log_has(const std::string& line) { return DebugFolder::app_log_has(line); }
std::string file_text(const char* name) { return DebugFolder::file(name); }

// Wraps a JSON object as a text frame, the form in which the session reads gate messages.
GateRead text(const json& j) { return GateFrame::text(j.dump()); }

// A gate link whose frames come at scripted times. Reading with a limit moves
// the clock to the next frame when it falls within the limit, else by the
// whole limit; nothing else moves it. Like the gate connection, it answers a
// ping with a pong as it reads it (`pongs`).
class ScriptedLink final : public SignallingLink {
 public:
  // at is an offset from the link's start time, not a gap from the previous step. Steps are read
  // in the order given, because next only ever looks at the front.
  struct Step {
    milliseconds at;
    GateRead read;
  };
  // A deque, so next can pop delivered steps from the front.
  explicit ScriptedLink(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  std::chrono::steady_clock::time_point now() override { return now_; }
  // Every message is recorded with the clock time it went out, parsed back to JSON so tests
  // compare fields. A message of type fail_type is still recorded, then fails with a signalling
  // error.
  boost::asio::awaitable<std::expected<void, CoreError>> send(ClientMsg msg) override {
    const json j = json::parse(serialize_client_msg(msg));
    sent.push_back({at(), j});
    if (j.at("type") == fail_type) co_return std::unexpected(CoreError::signaling("broken pipe"));
    co_return std::expected<void, CoreError>{};
  }
  boost::asio::awaitable<GateRead> next(milliseconds limit) override {
    // A step is delivered when its time falls within now plus the limit. With the clock at 0 and a
    // 300 s limit, a step at 299999 ms arrives; one at 301 s does not, and the clock jumps to 300
    // s instead.
    if (!steps_.empty() && t0_ + steps_.front().at <= now_ + limit) {
      // max keeps the clock from going backwards when a step's time is already past.
      now_ = std::max(now_, t0_ + steps_.front().at);
      GateRead r = std::move(steps_.front().read);
      steps_.pop_front();
      // The ping is recorded as answered at the moment it is read, and the frame is still handed
      // to the session.
      if (const auto* f = std::get_if<GateFrame>(&r); f && f->kind == FrameKind::Ping)
        pongs.push_back({at(), f->payload});
      co_return r;
    }
    // With no step in range, the whole limit passes at once. This is how the session's deadlines
    // are reached with no real waiting.
    now_ += limit;
    // A script that forgot its end must not run for ever.
    if (now_ - t0_ > 24h) co_return GateRead{StreamEnded{}};
    co_return GateRead{ReadTimedOut{}};
  }

  // Elapsed time since the fixed start, used both for the recorded timestamps and in assertions.
  milliseconds at() const { return std::chrono::duration_cast<milliseconds>(now_ - t0_); }
  // Messages of one type, in the order they were sent, each with its send time.
  std::vector<std::pair<milliseconds, json>> of_type(const std::string& type) const {
    std::vector<std::pair<milliseconds, json>> out;
    for (const auto& s : sent)
      if (s.second.at("type") == type) out.push_back(s);
    return out;
  }

  std::vector<std::pair<milliseconds, json>> sent;
  std::vector<std::pair<milliseconds, std::string>> pongs;
  // Set by a test to make sends of that message type fail.
  std::string fail_type;

 private:
  // A fixed start that does not depend on the real clock, so every run sees the same times.
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::time_point(1000h);
  std::chrono::steady_clock::time_point now_ = t0_;
  std::deque<Step> steps_;
};

// Runs one session on the multi-threaded runtime and counts its callbacks. The callbacks update
// the counters under mu.
struct SignallingRun {
  drovane::testing::MultiThreadRuntime rt;
  std::mutex mu;
  std::shared_ptr<webrtc::WebRtcPeer> peer;
  int started = 0;
  int closed = 0;
  int dead = 0;

  // The key set here is the one the tests expect back in the join, answer and heartbeat messages.
  BrowserSignallingParams params() {
    BrowserSignallingParams p;
    p.signal_url = "wss://gate.drovane.example:9443";
    p.key = "123456";
    p.runtime = rt.executor();
    p.callbacks.dead_connection = [this] {
      std::lock_guard lk(mu);
      ++dead;
    };
    p.on_started = [this](std::shared_ptr<webrtc::WebRtcPeer> pr) {
      std::lock_guard lk(mu);
      peer = std::move(pr);
      ++started;
    };
    p.on_signalling_closed = [this] {
      std::lock_guard lk(mu);
      ++closed;
    };
    return p;
  }
  int dead_count() {
    std::lock_guard lk(mu);
    return dead;
  }
  // Blocks the calling thread until the session coroutine has finished on the runtime, then
  // returns its result.
  std::expected<void, CoreError> go(ScriptedLink& link) {
    return rt.block_on([this, &link]() -> boost::asio::awaitable<std::expected<void, CoreError>> {
      co_return co_await run_browser_signalling_on(link, params());
    });
  }
  // Closes the peer's current connection and waits for the pipelines to close before shutting the
  // runtime down.
  ~SignallingRun() {
    if (peer)
      if (auto pc = peer->current_connection()) pc->close();
    EXPECT_TRUE(webrtc::wait_for_closed_pipelines(30s));
    rt.shutdown();
  }
};

// Replaces the value of every fingerprint line. The character class stops before CR and LF, so
// line endings are kept.
std::string with_fingerprint(std::string sdp, const std::string& value) {
  return std::regex_replace(sdp, std::regex("a=fingerprint:[^\r\n]*"), "a=fingerprint:" + value);
}

}  // namespace

// The offer wait runs 300 s from the join at 0 ms. Unrelated gate messages, bad JSON, a ping and a
// pong arriving before then do not restart it, so the offer at 301 s is never read.
TEST(SignallingTiming, OfferWaitCountsFromTheJoinNotFromTheLastMessage) {
  ScriptedLink link({
      {100s, text({{"type", "key_gate_not_found"}})},
      {200s, GateFrame::text("not json")},
      {250s, GateFrame::ping("p1")},
      {299999ms, GateFrame::pong("x")},
      {301s, text({{"type", "webrtc_offer"}, {"sdp", "v=0\r\n"}})},
  });
  SignallingRun run;
  const auto r = run.go(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Signaling);
  EXPECT_EQ(r.error().text, "webrtc offer wait timeout");
  // The clock stopped exactly at the deadline.
  EXPECT_EQ(link.at(), 300s);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].first, 0ms);
  EXPECT_EQ(link.sent[0].second, json({{"type", "webrtc_join"}, {"key", "123456"}}));
  // Only the ping was answered; the pong frame at 299999 ms got no reply.
  ASSERT_EQ(link.pongs.size(), 1u);
  EXPECT_EQ(link.pongs[0], std::make_pair(milliseconds(250s), std::string("p1")));
  EXPECT_EQ(run.started, 0);
}

TEST(SignallingTiming, StartPhaseFailures) {
  struct Case {
    const char* name;
    GateRead read;
    CoreErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"gate error", text({{"type", "error"}, {"reason", "unknown_or_closed_key"}}), CoreErrorKind::Rejected,
       "unknown_or_closed_key"},
      {"stream end", StreamEnded{}, CoreErrorKind::Signaling, "ws closed"},
      // Nothing can follow a close frame: the wait ends with it, not at its deadline.
      {"close frame", GateFrame::close(1000, "bye"), CoreErrorKind::Signaling, "ws closed"},
      {"websocket failure", ReadFailed{"connection reset"}, CoreErrorKind::Signaling, "connection reset"},
      {"offer that is no SDP", text({{"type", "webrtc_offer"}, {"sdp", "hello"}}), CoreErrorKind::Crypto,
       "webrtc accept: offer 파싱: SDP offer가 아님"},
      {"offer without video or data",
       text({{"type", "webrtc_offer"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}}),
       CoreErrorKind::Crypto, "webrtc accept: offer 파싱: video 없음"},
  };
  // Each case ends the start phase with its error at the 5 s step, and none of them calls
  // on_signalling_closed.
  for (const auto& c : cases) {
    ScriptedLink link({{5s, c.read}});
    SignallingRun run;
    const auto r = run.go(link);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(link.at(), 5s) << c.name;
    EXPECT_EQ(run.closed, 0) << c.name;
  }
  // The join itself cannot be sent.
  ScriptedLink link({});
  link.fail_type = "webrtc_join";
  SignallingRun run;
  const auto r = run.go(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "broken pipe");
}

// An offer at 299.5 s, just inside the wait, is answered at once. Heartbeats then run every 30 s
// from the answer: 299.5, 329.5, 359.5 and 389.5 s, until the stream ends at 400 s.
TEST(SignallingTiming, AnswerThenHeartbeatsEvery30sFromTheAnswerOn) {
  testpeers::WebRtcOfferer agent;
  const std::string offer = agent.create_offer();
  // Longer than the 4000-character cut, so the log shows only its first 4000.
  const std::string long_diag(5000, 'd');
  ScriptedLink link({
      {299500ms, text({{"type", "webrtc_offer"}, {"sdp", offer}})},
      {310s, text({{"type", "webrtc_ice"}, {"candidate", "diag:" + long_diag}})},
      {315s, text({{"type", "webrtc_ice"}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}})},
      {320s, text({{"type", "peer_resuming"}, {"key", "123456"}})},
      {330s, GateFrame::ping("hb")},
      {400s, StreamEnded{}},
  });
  SignallingRun run;
  const auto r = run.go(link);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(run.started, 1);
  EXPECT_EQ(run.closed, 1);

  const auto answers = link.of_type("webrtc_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 299500ms);
  EXPECT_EQ(answers[0].second.at("key"), "123456");
  const std::string answer = answers[0].second.at("sdp");
  // The answer already carries candidates, gathered before it was sent.
  EXPECT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
  std::vector<milliseconds> beats;
  for (const auto& [t, m] : link.of_type("session_heartbeat")) {
    beats.push_back(t);
    EXPECT_EQ(m, json({{"type", "session_heartbeat"}, {"key", "123456"}}));
  }
  EXPECT_EQ(beats, (std::vector<milliseconds>{299500ms, 329500ms, 359500ms, 389500ms}));
  // The answer went out before the first beat.
  EXPECT_EQ(link.sent[1].second.at("type"), "webrtc_answer");
  EXPECT_EQ(link.pongs, (std::vector<std::pair<milliseconds, std::string>>{{330s, "hb"}}));

  EXPECT_TRUE(app_log_has("main|(webrtc)브라우저 진단: " + std::string(4000, 'd')));
  // Candidate content such as "typ host" must never reach the app log; only the diag text is
  // logged.
  for (const auto& l : app_log()) EXPECT_EQ(l.find("typ host"), std::string::npos) << l;
  // The offer and the answer are both saved to the debug folder word for word.
  EXPECT_EQ(file_text("drovane_offer.sdp"), offer);
  EXPECT_EQ(file_text("drovane_answer.sdp"), answer);
  // With no recovery offer, the only connection keeps the initial generation.
  EXPECT_EQ(run.peer->current_connection()->generation(), webrtc::WebRtcPeer::kInitialGeneration);
}

TEST(SignallingTiming, GateErrorOrFailedBeatAfterTheAnswerEndsTheSession) {
  testpeers::WebRtcOfferer agent;
  const std::string offer = agent.create_offer();
  {
    ScriptedLink link({
        {1s, text({{"type", "webrtc_offer"}, {"sdp", offer}})},
        {50s, text({{"type", "error"}, {"reason", "session_ended"}})},
        {60s, StreamEnded{}},
    });
    SignallingRun run;
    ASSERT_TRUE(run.go(link));
    EXPECT_EQ(run.closed, 1);
    // The session ends at the gate error at 50 s; the stream end at 60 s is never read.
    EXPECT_EQ(link.at(), 50s);
    EXPECT_EQ(link.of_type("session_heartbeat").size(), 2u);  // at 1 s and 31 s
  }
  {
    // The answer cannot be sent: a start failure; the connection was never in place.
    ScriptedLink link({{1s, text({{"type", "webrtc_offer"}, {"sdp", offer}})}, {60s, StreamEnded{}}});
    link.fail_type = "webrtc_answer";
    SignallingRun run;
    const auto r = run.go(link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "broken pipe");
    EXPECT_EQ(run.started, 0);
    // Even though the start failed, its connection's pipeline is closed, with no dead-connection
    // callback and no close callback.
    EXPECT_TRUE(webrtc::wait_for_closed_pipelines(30s));
    EXPECT_EQ(run.dead_count(), 0);
    EXPECT_EQ(run.closed, 0);
  }
  {
    ScriptedLink link({{1s, text({{"type", "webrtc_offer"}, {"sdp", offer}})}, {60s, StreamEnded{}}});
    link.fail_type = "session_heartbeat";
    SignallingRun run;
    ASSERT_TRUE(run.go(link));
    EXPECT_EQ(run.closed, 1);
    // The first heartbeat, sent with the answer at 1 s, fails and ends the session at once, with
    // no further reads.
    EXPECT_EQ(link.at(), 1s);
  }
}

TEST(SignallingTiming, RecoveryOffersRestartOrReplace) {
  testpeers::WebRtcOfferer first;
  const std::string offer = first.create_offer();
  // Offerers in one process share their DTLS certificate; a new browser
  // connection is told apart by its fingerprint, so the second offer carries
  // another one.
  testpeers::WebRtcOfferer second;
  const std::string new_connection = with_fingerprint(second.create_offer(), "sha-256 01:02:03");
  std::string broken = with_fingerprint(second.create_offer(), "sha-256 04:05:06");
  // Dropping the ICE credentials makes set-remote-description refuse this replacement, which is
  // the failure checked further down.
  broken = std::regex_replace(broken, std::regex("a=ice-(ufrag|pwd):[^\r\n]*\r\n"), "");
  ScriptedLink link({
      {1s, text({{"type", "webrtc_offer"}, {"sdp", offer}})},
      {10s, text({{"type", "webrtc_offer"}, {"sdp", first.create_reoffer()}})},
      {20s, text({{"type", "webrtc_offer"}, {"sdp", new_connection}})},
      {30s, text({{"type", "webrtc_offer"}, {"sdp", "hello"}})},
      {40s, text({{"type", "webrtc_offer"}, {"sdp", broken}})},
      {50s, StreamEnded{}},
  });
  SignallingRun run;
  ASSERT_TRUE(run.go(link));
  EXPECT_EQ(run.closed, 1);

  // Same fingerprint: an ICE restart, which this stack cannot do: logged, no answer.
  EXPECT_TRUE(app_log_has("main|(webrtc)브라우저 복구 offer 수신(네트워크 전환) → 연결 교체/ICE 재시작"));
  EXPECT_TRUE(app_log_has("main|(webrtc)재협상 실패: renegotiate: ICE 재시작 미지원(webrtcbin 1.22)"));
  // New fingerprint: a new connection of the next generation, answered.
  const auto answers = link.of_type("webrtc_answer");
  ASSERT_EQ(answers.size(), 2u);
  // The first answer went out at 1 s; the second answers the new fingerprint at 20 s.
  EXPECT_EQ(answers[1].first, 20s);
  EXPECT_TRUE(app_log_has("main|(webrtc)복구 answer 송신 — 새 경로 찾는 중"));
  // Not SDP, and a replacement the stack refuses: both logged, nothing else changes.
  EXPECT_TRUE(app_log_has("main|(webrtc)재협상 실패: renegotiate: re-offer 파싱: SDP offer가 아님"));
  bool refused = false;
  for (const auto& l : app_log())
    refused = refused || l.starts_with("main|(webrtc)재협상 실패: renegotiate: set-remote-description");
  EXPECT_TRUE(refused);
  // Neither the non-SDP offer at 30 s nor the refused replacement at 40 s moved the peer off
  // generation 2.
  EXPECT_EQ(run.peer->current_generation(), 2u);
  EXPECT_EQ(run.peer->current_connection()->generation(), 2u);
  EXPECT_EQ(webrtc::sdp_fingerprint_line(run.peer->current_connection()->remote_description()),
            "a=fingerprint:sha-256 01:02:03");

  const std::string state = file_text("drovane_webrtc_state.log");
  EXPECT_NE(state.find("재협상: 브라우저 ICE 재시작 offer 수신(후보 0개)"), std::string::npos) << state;
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(연결 교체: 브라우저 새 연결 offer\(후보 [1-9]\d*개\) → 세대 2)")))
      << state;
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(연결 교체: answer 생성\(후보 [1-9]\d*개\), 옛 연결 닫음)")))
      << state;
  EXPECT_NE(state.find("연결 교체: 브라우저 새 연결 offer(후보"), std::string::npos);
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(연결 교체 실패: set-remote-description)"))) << state;
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(→ 세대 3)"))) << state;  // the refused one was to be 3
  // The recovery answer is saved to its own file, separate from the first answer.
  EXPECT_EQ(file_text("drovane_reanswer.sdp"), answers[1].second.at("sdp").get<std::string>());
  EXPECT_EQ(run.dead_count(), 0);
}

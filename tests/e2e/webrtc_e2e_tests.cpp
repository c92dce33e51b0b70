// A whole browser-road session end to end: the test gate tells the app that
// the key belongs to a browser agent and relays the signalling, the real
// Drovane app runs under Xvfb with a known picture on the screen, and the
// GStreamer agent program plays the agent's page: it decodes the video, asks
// for the display list, moves the X pointer and chats. A second agent program
// (a new peer connection) replaces the first; its SessionEnd, the gate's end
// or (in Chromium) the page closing its connection ends the app with code 0.
#include <atomic>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/testing/coturn.h"
#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/sdp_edit.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"
#include "e2e_picture.h"

using drovane::testing::ChildProcess;
using drovane::testing::read_text;
using drovane::testing::replaced;
using drovane::testing::Rgb;
using drovane::testing::section;
using drovane::testing::spawn_process;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
using drovane::testing::XDriver;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace drovane::testing::e2e;

namespace {

const std::string kKey = "731946";
// The agent's chat bubbles in the connected screen.
constexpr uint32_t kAgentBubble = 0xF2F4F6;

// Opening control message (opcode 17, byte 3) and the display list of the
// 1280x800 screen (opcode 8: current 0, one primary entry).
const std::string kOpeningControl = "binary control 1103";
const std::string kDisplayList = "binary control 080001000500032001";
// ListDisplays; a pointer move to (0.25, 0.5) of the screen.
const std::string kListDisplays = "control:07";
const std::string kMoveQuarterHalf = "input:003e8000003f000000";

class WebRtcE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(DROVANE_BINARY_DIR) / "e2e-tests" / info->name();
    fs::remove_all(dir_);
    for (const char* d : {"app-tmp", "agent-tmp", "home"}) fs::create_directories(dir_ / d);

    TestGateProcess::Options o;
    o.port = 9443;
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445", "--browser-signalling"};
    o.script = {
        {"rules",
         json::array({{{"match", {{"type", "lookup_key_gate"}}},
                       {"actions", json::array({{{"send", {{"type", "key_gate"}, {"server", "127.0.0.1"}}}}})}},
                      {{"match", {{"type", "join"}}},
                       {"actions", json::array({{{"send", {{"type", "error"}, {"reason", "use_webrtc"}}}}})}}})}};
    gate_ = std::make_unique<TestGateProcess>(o);

    x_ = std::make_unique<XDriver>();
    x_->move_pointer(5, 5);
    backdrop_ = paint_quadrants(*x_);
  }
  void TearDown() override {
    app_.kill_now();
    for (auto& a : agents_) a.kill_now();
    stun_.reset();
    gate_.reset();
    shmless_x_.kill_now();
  }

  void start_app(const std::string& stun_url = "stun:127.0.0.1:9444", const std::string& display = "") {
    std::map<std::string, std::string> env{{"TMPDIR", (dir_ / "app-tmp").string()},
                                           {"HOME", (dir_ / "home").string()},
                                           {"DROVANE_DEBUG_LOG", "1"},
                                           {"DROVANE_STUN_URL", stun_url},
                                           {"DROVANE_GATE_CA", gate_->ca_pem()}};
    if (!display.empty()) env["DISPLAY"] = display;
    app_ = spawn_process({DROVANE_APP, "--server", "127.0.0.1", "--join", kKey}, env, {"DROVANE_GUI_PREVIEW"},
                         dir_ / "app");
  }

  // A second X server without MIT-SHM, on which the app's screen capture
  // cannot start; gives its display name.
  std::string start_x_without_shm() {
    shmless_x_ = spawn_process({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                "-noreset", "-extension", "MIT-SHM"},
                               {}, {}, dir_ / "xvfb");
    std::string display;
    wait_until(
        [&] {
          const std::string out = shmless_x_.read_stdout();
          if (out.find('\n') == std::string::npos) return false;
          display = ":" + out.substr(0, out.find('\n'));
          return true;
        },
        20s, 50ms);
    return display;
  }

  ChildProcess& start_agent(std::vector<std::string> args) {
    args.insert(args.begin(), {DROVANE_WEBRTC_AGENT, "--gate", "wss://127.0.0.1:9443", "--key", kKey});
    const fs::path out = dir_ / ("agent" + std::to_string(agents_.size()));
    agents_.push_back(
        spawn_process(args,
                      {{"TMPDIR", (dir_ / "agent-tmp").string()},
                       {"DROVANE_GATE_CA", gate_->ca_pem()},
                       // Full stacks on every allocation, so GLib's leaks at its exit
                       // match their suppressions (only this program: they slow
                       // everything down a lot).
                       {"LSAN_OPTIONS", "fast_unwind_on_malloc=0:suppressions=" DROVANE_SOURCE_DIR "/tests/lsan.supp"}},
                      {}, out));
    return agents_.back();
  }

  // coturn as a plain STUN server on loopback, ready to answer.
  ::testing::AssertionResult start_stun() {
    stun_.emplace(drovane::testing::CoturnOptions{.port = 3478});
    return stun_->wait_ready(60s);
  }

  // Headless Chromium as the agent's page (tests/peers/browser_agent).
  ChildProcess& start_browser_agent(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", DROVANE_SOURCE_DIR "/tests/peers/browser_agent/browser_agent.py",
                               "--gate", "wss://127.0.0.1:9443", "--key", kKey, "--ca", gate_->ca_pem(), "--profile",
                               (dir_ / "browser-profile").string()});
    agents_.push_back(spawn_process(args, {{"TMPDIR", (dir_ / "agent-tmp").string()}}, {}, dir_ / "browser"));
    return agents_.back();
  }

  std::string app_log() const { return read_text(dir_ / "app-tmp" / "drovane-debug.log"); }

  // The first line of the agent's output matching `pattern` (within `t`).
  std::optional<std::string> agent_line(ChildProcess& agent, const std::string& pattern,
                                        std::chrono::milliseconds t = 180s) {
    std::optional<std::string> found;
    const std::regex re(pattern);
    wait_until(
        [&] {
          std::istringstream lines(agent.read_stdout());
          for (std::string line; std::getline(lines, line);)
            if (std::regex_match(line, re)) {
              found = line;
              return true;
            }
          return false;
        },
        t, std::chrono::milliseconds(50));
    return found;
  }
  static std::string fmt_pixel(int x, int y) {
    return "pixel 1 " + std::to_string(x) + " " + std::to_string(y) + " [0-9a-f]{6}";
  }
  static std::string said(const ChildProcess& agent) {
    return "agent said:\n" + agent.read_stdout() + agent.read_stderr();
  }

  // The agent's input event (kMoveQuarterHalf) put the X pointer at a
  // quarter of the width and half the height.
  void expect_pointer_moved_by_agent() {
    EXPECT_TRUE(wait_until(
        [&] {
          auto [px, py] = x_->pointer();
          return std::abs(px - int(0.25 * (kScreenW - 1))) <= 1 && std::abs(py - int(0.5 * (kScreenH - 1))) <= 1;
        },
        30s, 50ms))
        << x_->pointer().first << "," << x_->pointer().second;
  }

  // Chat both ways: the agent's line shows as a bubble in the connected
  // screen, the customer's typed line reaches the agent as text.
  void expect_chat_both_ways(ChildProcess& agent, std::chrono::seconds limit) {
    auto win = x_->wait_window("Drovane 원격제어", app_.pid, 30s);
    ASSERT_TRUE(win);
    EXPECT_TRUE(wait_until(
        [&] {
          auto img = x_->grab(*win);
          for (int y = 0; y < img.height; ++y)
            if (img.width > 30 && img.at(30, y) == Rgb::hex(kAgentBubble)) return true;
          return false;
        },
        30s, 200ms));
    auto g = x_->geometry(*win);
    x_->move_pointer(g.x + g.width / 2, g.y + g.height / 2);
    x_->type("hello from the customer\n");
    ASSERT_TRUE(agent_line(agent, "message chat hello from the customer", limit)) << said(agent);
  }

  fs::path dir_;
  std::unique_ptr<TestGateProcess> gate_;
  std::unique_ptr<XDriver> x_;
  unsigned long backdrop_ = 0;
  ChildProcess app_;
  std::optional<drovane::testing::Coturn> stun_;
  std::deque<ChildProcess> agents_;  // references stay valid as agents are added
  ChildProcess shmless_x_;
};

}  // namespace

TEST_F(WebRtcE2E, BrowserAgentGetsVideoControlInputAndChatAndANewConnectionTakesOver) {
  ChildProcess& first = start_agent({"--frames", "40", "--channel", "input", "--send", kListDisplays, "--send",
                                     kMoveQuarterHalf, "--chat", "안녕하세요, 상담원입니다", "--hold-ms", "60000"});
  start_app();

  // The screen's size in the decoded pictures; the session's opening
  // message and the answer to ListDisplays on "control".
  ASSERT_TRUE(agent_line(first, "answered")) << said(first) << app_log();
  ASSERT_TRUE(agent_line(first, R"(frames (4\d|[5-9]\d|\d{3,}) 1280x800 pt=\d+)")) << said(first) << app_log();
  ASSERT_TRUE(agent_line(first, kOpeningControl, 60s)) << said(first);
  ASSERT_TRUE(agent_line(first, kDisplayList, 60s)) << said(first);

  // The agent's pointer move lands on the X screen.
  ASSERT_TRUE(agent_line(first, "sent input", 10s)) << said(first);
  expect_pointer_moved_by_agent();

  // Chat both ways.
  ASSERT_NO_FATAL_FAILURE(expect_chat_both_ways(first, 60s));

  // A new peer connection (another program, another certificate) replaces
  // the first and gets the video; its SessionEnd on "control" ends the app.
  ChildProcess& second = start_agent({"--frames", "30", "--send", "control:0b", "--hold-ms", "1000"});
  ASSERT_TRUE(agent_line(second, "answered")) << said(second) << app_log();
  ASSERT_TRUE(agent_line(second, R"(frames (3\d|[4-9]\d|\d{3,}) 1280x800 pt=\d+)")) << said(second) << app_log();
  ASSERT_TRUE(agent_line(second, "sent control", 60s)) << said(second);
  EXPECT_EQ(app_.wait_exit(90s), std::optional<int>(0)) << app_log();

  const std::string log = app_log();
  EXPECT_NE(log.find("[main] 브라우저 상담원 번호 → WebRTC 경로로 전환"), std::string::npos) << log;
  EXPECT_NE(log.find("[main] (session_unix)WebRTC 세션 시작 inject=true — answer 회신, 연결 수립 대기"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[main\] \(session_unix\)DataChannel 준비=true \(\d+ms\))"))) << log;
  EXPECT_NE(log.find("[main] (webrtc)브라우저 복구 offer 수신"), std::string::npos) << log;
}

// Offers of the shape that crashed webrtcbin or tripped its assertions, sent
// as recovery offers in a running session (anyone with the key can): each is
// refused with its fault in the log, and the session goes on on its
// connection, which still answers ListDisplays and ends on SessionEnd.
TEST_F(WebRtcE2E, HostileRecoveryOffersAreRefusedAndTheSessionGoesOn) {
  const std::string offer = read_text(DROVANE_SOURCE_DIR "/tests/fuzz/corpus/webrtc_offer/chromium-offer");
  const std::string video = section(offer, "m=video");
  const std::string data = section(offer, "m=application");
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(data.empty());
  const std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  struct Case {
    std::string sdp;
    std::string fault;
  };
  const Case cases[] = {
      {replaced(offer, video, audio), "video 없음"},
      {replaced(replaced(offer, "m=application", replaced(video, "a=mid:0", "a=mid:2") + "m=application"), "BUNDLE 0 1",
                "BUNDLE 0 1 2"),
       "video 둘 이상"},
      {replaced(replaced(offer, data, ""), "BUNDLE 0 1", "BUNDLE 0"), "데이터 채널(application) 없음"},
      {replaced(offer, "H264/90000", "VP8/90000"), "video에 H.264(packetization-mode=1) 없음"},
      {replaced(offer, "BUNDLE 0 1", "BUNDLE 0 1 2 3"), "BUNDLE이 없는 mid를 가리킴: 2"},
      {offer + std::string(300 * 1024, 'a'),
       "offer가 너무 큼(" + std::to_string(offer.size() + 300 * 1024) + "바이트, 상한 131072)"},
  };
  std::vector<std::string> args = {"--frames", "20"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path file = dir_ / ("hostile-" + std::to_string(i) + ".sdp");
    std::ofstream(file, std::ios::binary) << cases[i].sdp;
    args.insert(args.end(), {"--offer-file", file.string()});
  }
  args.insert(args.end(), {"--send", kListDisplays, "--hold-ms", "3000"});
  ChildProcess& agent = start_agent(args);
  start_app();

  ASSERT_TRUE(agent_line(agent, R"(frames \d+ 1280x800 pt=\d+)")) << said(agent) << app_log();
  ASSERT_TRUE(agent_line(agent, "offer-file-sent " + std::to_string(std::size(cases)), 30s)) << said(agent);
  for (const auto& c : cases)
    EXPECT_TRUE(wait_until(
        [&] {
          return app_log().find("[main] (webrtc)재협상 실패: renegotiate: re-offer 파싱: " + c.fault) !=
                 std::string::npos;
        },
        30s, 100ms))
        << c.fault << "\n"
        << app_log();
  EXPECT_TRUE(agent_line(agent, kDisplayList, 60s)) << said(agent) << app_log();
  EXPECT_FALSE(app_.wait_exit(0ms)) << app_log();
  EXPECT_EQ(agent.wait_exit(60s), std::optional<int>(0)) << said(agent);
  // Its agent gone, the session ends the usual way.
  EXPECT_EQ(app_.wait_exit(120s), std::optional<int>(0)) << app_log();
  EXPECT_EQ(app_log().find("(webrtc)복구 answer 송신"), std::string::npos) << app_log();
}

TEST_F(WebRtcE2E, GateGoingAwayEndsTheAppWithZero) {
  ChildProcess& agent = start_agent({"--frames", "10", "--hold-ms", "120000"});
  start_app();
  ASSERT_TRUE(agent_line(agent, R"(frames \d+ 1280x800 pt=\d+)")) << said(agent) << app_log();
  gate_->stop();
  EXPECT_EQ(app_.wait_exit(90s), std::optional<int>(0)) << app_log();
  EXPECT_NE(app_log().find("[main] (session_unix)시그널링 종료 신호/끊김 → 종료"), std::string::npos) << app_log();
}

// Debian's Chromium, headless, as the agent's page: its own RTCPeerConnection
// offers, getStats counts the decoded frames, a canvas shows the video.
TEST_F(WebRtcE2E, HeadlessChromiumPageSeesTheScreenControlsItChatsAndEndsTheSession) {
  ASSERT_TRUE(start_stun());
  ChildProcess& page = start_browser_agent({"--stun",        stun_->stun_url(),
                                            "--frames",      "30",
                                            "--chat",        "안녕하세요, 상담원입니다",
                                            "--send",        kListDisplays,
                                            "--send",        kMoveQuarterHalf,
                                            "--pixel",       "100,100",
                                            "--pixel",       "1180,100",
                                            "--pixel",       "100,700",
                                            "--pixel",       "1180,700",
                                            "--expect-chat", "hello from the customer",
                                            "--replace",     "--close",
                                            "--hold-s",      "1"});
  start_app(stun_->stun_url());

  // More than 30 frames decoded at the screen's size.
  ASSERT_TRUE(agent_line(page, "answered 1")) << said(page) << app_log();
  ASSERT_TRUE(agent_line(page, R"(frames 1 (3[1-9]|[4-9]\d|\d{3,}) 1280x800)")) << said(page) << app_log();
  // A canvas pixel of the video in each quadrant shows that quadrant's colour.
  const int points[4][2] = {{100, 100}, {1180, 100}, {100, 700}, {1180, 700}};
  for (int i = 0; i < 4; ++i) {
    auto line = agent_line(page, fmt_pixel(points[i][0], points[i][1]), 30s);
    ASSERT_TRUE(line) << said(page);
    const uint32_t rgb = std::stoul(line->substr(line->rfind(' ') + 1), nullptr, 16);
    EXPECT_TRUE(near(Rgb::hex(rgb), kQuadrant[i])) << *line;
  }
  EXPECT_TRUE(agent_line(page, kOpeningControl, 60s)) << said(page);
  EXPECT_TRUE(agent_line(page, kDisplayList, 60s)) << said(page);

  // The input event moved the X pointer.
  expect_pointer_moved_by_agent();

  // Chat both ways.
  ASSERT_NO_FATAL_FAILURE(expect_chat_both_ways(page, 120s));

  // A new RTCPeerConnection of the page takes the video over; closing it
  // ends the app with 0 within 5 s (the page's DTLS and SCTP close).
  ASSERT_TRUE(agent_line(page, R"(frames 2 (3[1-9]|[4-9]\d|\d{3,}) 1280x800)", 180s)) << said(page) << app_log();
  ASSERT_TRUE(agent_line(page, "closed 2", 60s)) << said(page);
  EXPECT_EQ(app_.wait_exit(5s), std::optional<int>(0)) << app_log();
  EXPECT_EQ(page.wait_exit(60s), std::optional<int>(0)) << said(page);
  EXPECT_NE(app_log().find("[main] (session_unix)WebRTC 연결 사망 → 종료"), std::string::npos) << app_log();
}

// What the target copies reaches the page whole: a clipboard text of 200 kB
// in one message (Chromium takes 256 KiB), while one of 300 kB, which no
// browser message can hold, is refused with a log line; a 4 MiB image is
// offered on "clip", requested, and its 4096 chunks of 1 KiB acknowledged,
// every byte as the target read it from the clipboard.
TEST_F(WebRtcE2E, HeadlessChromiumPageReceivesLargeClipboardTextAndAFourMegabyteImage) {
  ASSERT_TRUE(start_stun());
  ChildProcess& page =
      start_browser_agent({"--stun", stun_->stun_url(), "--frames", "5", "--clip-image", "--close", "--hold-s", "1"});
  start_app(stun_->stun_url());
  ASSERT_TRUE(agent_line(page, R"(channel 1 clip)")) << said(page) << app_log();
  ASSERT_TRUE(agent_line(page, R"(frames 1 \d+ 1280x800)")) << said(page) << app_log();

  // Texts: each stays on the clipboard (xclip serves it) until the next.
  auto copy_text = [&](std::size_t size, char fill) {
    const fs::path file = dir_ / ("clip-" + std::to_string(size) + ".txt");
    std::string text(size, fill);
    std::ofstream(file, std::ios::binary) << text;
    agents_.push_back(spawn_process({"/usr/bin/xclip", "-selection", "clipboard", "-i", file.string()}, {}, {},
                                    dir_ / ("xclip-" + std::to_string(size))));
    uint32_t h = 0x811c9dc5;
    for (char c : text) h = (h ^ uint8_t(c)) * 0x01000193u;
    char line[64];
    std::snprintf(line, sizeof line, "clip-text %zu %08x", size, h);
    return std::string(line);
  };
  const std::string fits = copy_text(200'000, 'a');
  EXPECT_TRUE(agent_line(page, fits, 60s)) << said(page) << app_log();
  (void)copy_text(300'000, 'b');
  EXPECT_TRUE(wait_until(
      [&] {
        return app_log().find("[main] (webrtc)clip 메시지 300005바이트 > 브라우저 한도 262144바이트 → 보내지 않음") !=
               std::string::npos;
      },
      60s, 100ms))
      << app_log();

  // 1024 x 1024 RGBA: 4,194,304 bytes of a busy picture.
  const fs::path png = dir_ / "clip.png";
  auto ff = spawn_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1024x1024",
                           "-frames:v", "1", "-pix_fmt", "rgb24", png.string()},
                          {}, {}, dir_ / "ffmpeg");
  ASSERT_EQ(ff.wait_exit(60s), std::optional<int>(0)) << ff.read_stderr();
  const auto pic = read_png(png);
  ASSERT_TRUE(pic);
  uint32_t fnv = 0x811c9dc5;
  for (std::size_t i = 0; i < pic->rgb.size(); i += 3)
    for (uint8_t b : {pic->rgb[i], pic->rgb[i + 1], pic->rgb[i + 2], uint8_t{255}}) fnv = (fnv ^ b) * 0x01000193u;
  // xclip stays behind to serve the selection.
  agents_.push_back(spawn_process({"/usr/bin/xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()},
                                  {}, {}, dir_ / "xclip"));

  const auto got = agent_line(page, R"(clip-image .*)", 180s);
  ASSERT_TRUE(got) << said(page) << app_log();
  char want[64];
  std::snprintf(want, sizeof want, "clip-image 1024x1024 4194304 %08x", fnv);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(page.wait_exit(60s), std::optional<int>(0)) << said(page);
  EXPECT_EQ(app_.wait_exit(120s), std::optional<int>(0)) << app_log();
}

// A page that calls pc.restartIce() gets no answer: webrtcbin cannot restart
// ICE, and Chromium takes an answer from a new connection (new certificate)
// but then fails the connection, so the restart offer is refused in the log.
// The page stays in have-local-offer and its session goes on on the old path.
TEST_F(WebRtcE2E, HeadlessChromiumPageCallingRestartIceKeepsItsSessionOnTheOldPath) {
  ASSERT_TRUE(start_stun());
  ChildProcess& page = start_browser_agent({"--stun", stun_->stun_url(), "--frames", "10", "--restart-ice",
                                            "--restart-wait-s", "5", "--close", "--hold-s", "1"});
  start_app(stun_->stun_url());
  ASSERT_TRUE(agent_line(page, R"(frames 1 \d+ 1280x800)")) << said(page) << app_log();
  ASSERT_TRUE(agent_line(page, "restart-offered", 60s)) << said(page);
  EXPECT_TRUE(agent_line(page, "restart-unanswered have-local-offer", 60s)) << said(page);
  EXPECT_TRUE(agent_line(page, "restart-kept", 120s)) << said(page) << app_log();
  EXPECT_NE(app_log().find("[main] (webrtc)재협상 실패: renegotiate: ICE 재시작 미지원(webrtcbin 1.22)"),
            std::string::npos)
      << app_log();
  EXPECT_EQ(page.wait_exit(60s), std::optional<int>(0)) << said(page);
  EXPECT_EQ(app_.wait_exit(120s), std::optional<int>(0)) << app_log();
}

// A session whose capture cannot start has no video, so the page has nothing
// to report on: it stays quiet for a minute, the session holds (the ICE
// agent's consent checks show the page is there), and its SessionEnd ends the
// app with 0.
TEST_F(WebRtcE2E, ChromiumPageIdleForAMinuteWithoutVideoKeepsTheSessionUntilItEndsIt) {
  ASSERT_TRUE(start_stun());
  const std::string display = start_x_without_shm();
  ASSERT_FALSE(display.empty()) << shmless_x_.read_stderr();
  ChildProcess& page = start_browser_agent({"--stun", stun_->stun_url(), "--frames", "-1", "--hold-s", "60", "--end"});
  start_app(stun_->stun_url(), display);

  ASSERT_TRUE(agent_line(page, "connected 1")) << said(page) << app_log();
  // The agent is told by chat that there is no picture.
  ASSERT_TRUE(agent_line(page, "message chat \\[자동 안내\\] .*", 60s)) << said(page) << app_log();
  // After the minute the channel is still open: the SessionEnd goes out.
  ASSERT_TRUE(agent_line(page, "sent control", 120s)) << said(page) << app_log();
  EXPECT_EQ(app_.wait_exit(30s), std::optional<int>(0)) << app_log();
  EXPECT_EQ(page.wait_exit(60s), std::optional<int>(0)) << said(page);
  const std::string log = app_log();
  EXPECT_NE(log.find("[main] (session_unix)상담원 SessionEnd 수신 → 종료"), std::string::npos) << log;
  EXPECT_EQ(log.find("연결 사망"), std::string::npos) << log;
}

namespace {

// What the page's getStats said about the video after a while on a lossy link.
struct LossyRun {
  int nack = 0, rtx = 0, pli = 0, keyframes = 0, lost = 0, frames = 0;
};

// Small rectangles of changing colours all over the screen, so every picture
// has many packets to lose.
class ScreenChurn {
 public:
  ScreenChurn() : thread_([this] { run(); }) {}
  ~ScreenChurn() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    XDriver x;
    const unsigned long win = x.make_backdrop(0, 0, kScreenW, kScreenH, 0x808080);
    uint32_t n = 1;
    while (!stop_) {
      for (int i = 0; i < 300; ++i) {
        n = n * 1664525u + 1013904223u;
        x.fill(win, int(n % (kScreenW - 40)), int((n >> 12) % (kScreenH - 40)), 40, 40, n >> 8);
      }
      x.sync();
      std::this_thread::sleep_for(30ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// 5 % of the datagrams between page and app lost both ways: with NACK the
// page asks for the lost packets and the app resends them (RTX), so far fewer
// pictures are asked for again as key pictures than when NACK is left out.
TEST_F(WebRtcE2E, ChromiumOnALossyLinkGetsLostPacketsResentInsteadOfKeyPictures) {
  ASSERT_TRUE(start_stun());
  ScreenChurn churn;
  auto run = [&](bool nack) -> std::optional<LossyRun> {
    // Counted over the first 10 s after connecting: without NACK the first
    // complete key picture may take that long.
    std::vector<std::string> args{"--stun", stun_->stun_url(), "--loss", "0.05", "--frames",
                                  "-1",     "--stats-s",       "10",     "--end"};
    if (!nack) args.push_back("--no-nack");
    ChildProcess& page = start_browser_agent(args);
    start_app(stun_->stun_url());
    auto line = agent_line(page, R"(rtp 1 .*)", 180s);
    EXPECT_TRUE(line) << said(page) << app_log();
    EXPECT_EQ(app_.wait_exit(30s), std::optional<int>(0)) << app_log();
    EXPECT_EQ(page.wait_exit(60s), std::optional<int>(0)) << said(page);
    if (!line) return std::nullopt;
    std::smatch m;
    if (!std::regex_match(
            *line, m, std::regex(R"(rtp 1 nack=(\d+) rtx=(\d+) pli=(\d+) keyframes=(\d+) lost=(-?\d+) frames=(\d+))")))
      return std::nullopt;
    std::cerr << (nack ? "with NACK: " : "without NACK: ") << *line << "\n";
    return LossyRun{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                    std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
  };
  const auto with = run(true);
  ASSERT_TRUE(with);
  const auto without = run(false);
  ASSERT_TRUE(without);
  EXPECT_GT(with->nack, 0);
  EXPECT_GT(with->rtx, 0);
  EXPECT_GT(with->frames, 0);
  // (Chromium asks for lost packets even when NACK was not negotiated;
  // nothing resends them then.)
  EXPECT_EQ(without->rtx, 0);
  EXPECT_LT(with->pli, without->pli);
}

// A folder whose listing is larger than one message to the browser can be:
// the agent's ListDir is answered with the file service's error answer (the
// listing itself goes nowhere), and the service goes on to answer the next
// request with its listing.
TEST_F(WebRtcE2E, FolderListingTooLargeForTheBrowserIsAnsweredWithAnError) {
  // 1300 entries of about 220 bytes each: some 290 kB, over the 256 KiB
  // that the app sends a browser at most.
  const fs::path many = dir_ / "many";
  const fs::path few = dir_ / "few";
  fs::create_directories(many);
  fs::create_directories(few);
  for (int i = 0; i < 1300; ++i) std::ofstream(many / (std::to_string(10000 + i) + std::string(195, 'n')));
  std::ofstream(few / "only.txt");
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  auto list_dir = [&](std::uint32_t id, const std::string& path) {
    return "file:00" + fmt::format("{:08x}{:08x}", id, path.size()) + hex(path);
  };
  ChildProcess& agent = start_agent({"--frames", "5", "--channel", "file", "--send", list_dir(7, many.string()),
                                     "--send", list_dir(8, few.string()), "--hold-ms", "60000"});
  start_app();
  ASSERT_TRUE(agent_line(agent, "channel file", 120s)) << said(agent) << app_log();

  const auto refused = agent_line(agent, "binary file 0800000007.*", 60s);
  ASSERT_TRUE(refused) << said(agent) << app_log();
  const std::string text = "io error: 응답이 너무 커서 보낼 수 없습니다 (";
  EXPECT_EQ(refused->find(hex(text)), std::string("binary file 0800000007").size() + 8) << *refused;
  // The next request gets its listing of one file.
  EXPECT_TRUE(agent_line(agent,
                         "binary file 0100000008"
                         "00000001"
                         "00000008" +
                             hex("only.txt") + ".*",
                         60s))
      << said(agent) << app_log();
  const std::regex not_sent(R"(\[main\] \(webrtc\)file 메시지 \d+바이트 > 브라우저 한도 \d+바이트 → 보내지 않음)");
  EXPECT_TRUE(std::regex_search(app_log(), not_sent)) << app_log();
  EXPECT_EQ(agent.read_stdout().find("binary file 0100000007"), std::string::npos);
}

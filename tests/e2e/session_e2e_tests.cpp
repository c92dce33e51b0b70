// A whole native session end to end: the test gate answers the key lookup and
// pairs the two sides, the real Drovane app runs under Xvfb with a known
// picture on the screen, and the test agent plays the agent's viewer: it
// decodes the video, moves the X pointer, chats, lists a folder, exchanges
// clipboard text and ends the session, after which the app exits with 0.
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"
#include "native_session_test.h"

using drovane::testing::ChildProcess;
using drovane::testing::read_text;
using drovane::testing::Rgb;
using drovane::testing::spawn_process;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
using drovane::testing::XDriver;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace drovane::testing::e2e;

namespace {

const std::string kKey = "615204";

class SessionE2E : public NativeSessionTest {
 protected:
  void SetUp() override {
    TestGateProcess::Options o;
    o.port = 9443;
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
    o.script = {
        {"rules",
         json::array({{{"match", {{"type", "lookup_key_gate"}}},
                       {"actions", json::array({{{"send", {{"type", "key_gate"}, {"server", "127.0.0.1"}}}}})}}})},
        {"rendezvous", {{"resume", "e2e"}}}};
    gate_ = std::make_unique<TestGateProcess>(o);
    make_folders_and_backdrop("");
  }
  void TearDown() override {
    app_.kill_now();
    agent_.kill_now();
    gate_.reset();
  }

  void start_app() { NativeSessionTest::start_app({}, "127.0.0.1", kKey, gate_->ca_pem()); }
  void start_agent(const std::vector<std::string>& args) {
    NativeSessionTest::start_agent({}, "127.0.0.1:9443", kKey, gate_->ca_pem(), args);
  }

  std::string clipboard_text() {
    auto p = spawn_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, {}, {}, dir_ / "xclip-out");
    p.wait_exit(10s);
    return p.read_stdout();
  }
  void set_clipboard_text(const std::string& text) {
    std::ofstream(dir_ / "clip.txt") << text;
    // xclip stays behind to serve the selection until another owner takes it.
    auto p = spawn_process({"/usr/bin/xclip", "-selection", "clipboard", "-i", (dir_ / "clip.txt").string()}, {}, {},
                           dir_ / "xclip-in");
    p.wait_exit(10s);
  }

  std::unique_ptr<TestGateProcess> gate_;
};

}  // namespace

TEST_F(SessionE2E, DirectSessionCarriesEveryChannel) {
  const fs::path png = dir_ / "screen.png", h264 = dir_ / "screen.h264";
  start_agent({"--frames",
               "3",
               "--png",
               png.string(),
               "--h264",
               h264.string(),
               "--move",
               "0.25,0.5",
               "--chat",
               "안녕하세요, 상담원입니다",
               "--expect-chat",
               "hello from the customer",
               "--list-dir",
               (dir_ / "listing").string(),
               "--clip-send",
               "agent clip text",
               "--expect-clip",
               "customer clip text",
               "--end",
               "--hold",
               "5"});
  start_app();

  ASSERT_TRUE(agent_said("PATH path=local relayed=false")) << agent_out();
  ASSERT_TRUE(agent_said("CONTROL opcode=17")) << agent_out();
  ASSERT_TRUE(agent_said("VIDEO-DONE")) << agent_out();

  // The agent's pointer move lands on the X screen (normalised coordinates).
  ASSERT_TRUE(agent_said("MOVED")) << agent_out();
  EXPECT_TRUE(pointer_reaches(0.25f, 0.5f)) << x_->pointer().first << "," << x_->pointer().second;

  // Chat both ways: the agent's line is acknowledged; the customer types into
  // the connected screen's chat field.
  ASSERT_TRUE(agent_said("CHAT-ACK")) << agent_out();
  ASSERT_TRUE(pointer_over_window());
  x_->type("hello from the customer\n");
  ASSERT_TRUE(agent_said("CHAT-IN hello from the customer")) << agent_out();

  // A folder listing: notes.txt, Documents, Desktop.
  ASSERT_TRUE(agent_said("LIST 3")) << agent_out();

  // Clipboard both ways.
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "agent clip text"; }, 60s, 200ms)) << clipboard_text();
  set_clipboard_text("customer clip text");
  ASSERT_TRUE(agent_said("CLIP-IN customer clip text")) << agent_out();

  // SessionEnd from the agent ends the app with 0.
  ASSERT_TRUE(agent_said("END-SENT")) << agent_out();
  EXPECT_EQ(app_.wait_exit(60s), std::optional<int>(0)) << app_log();
  EXPECT_EQ(agent_.wait_exit(60s), std::optional<int>(0)) << agent_out();
  // The last decoded picture shows the X screen.
  ASSERT_TRUE(agent_said("PNG ")) << agent_out();
  expect_screen_picture(png);

  const std::string log = app_log();
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[main\\] 연결됨 경로=local 상대=127\\.0\\.0\\.1:[0-9]+"))) << log;
  EXPECT_NE(log.find("(session_unix)세션 시작 inject=true bitrate=3000000 relayed=false"), std::string::npos) << log;
  EXPECT_EQ(log.find("릴레이 경유 연결"), std::string::npos);
  // The gate saw the app's lookup before its join.
  bool lookup = false;
  for (auto& m : gate_->received_messages()) lookup |= m.value("type", "") == "lookup_key_gate";
  EXPECT_TRUE(lookup);

  // ffmpeg decodes the raw stream from its first picture.
  const fs::path first = dir_ / "first.png";
  auto ff =
      spawn_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", h264.string(), "-frames:v", "1", first.string()}, {},
                    {}, dir_ / "ffmpeg");
  ASSERT_EQ(ff.wait_exit(120s), std::optional<int>(0)) << ff.read_stderr();
  expect_screen_picture(first);
}

TEST_F(SessionE2E, RelayedSessionStartsLowerAndCapsTheRate) {
  const fs::path png = dir_ / "screen.png";
  start_agent({"--no-punch", "--frames", "3", "--png", png.string(), "--chat", "relay chat", "--end", "--hold", "5"});
  start_app();

  ASSERT_TRUE(agent_said("PATH path=relay relayed=true")) << agent_out();
  ASSERT_TRUE(agent_said("VIDEO-DONE")) << agent_out();
  ASSERT_TRUE(agent_said("CHAT-ACK")) << agent_out();
  ASSERT_TRUE(agent_said("END-SENT")) << agent_out();
  EXPECT_EQ(app_.wait_exit(60s), std::optional<int>(0)) << app_log();
  ASSERT_TRUE(agent_said("PNG ")) << agent_out();
  expect_screen_picture(png);

  const std::string log = app_log();
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[main\\] 연결됨 경로=relay 상대=127\\.0\\.0\\.1:[0-9]+"))) << log;
  EXPECT_NE(log.find("[main] 릴레이 경유 연결 — 비트레이트 1800000로 낮춤·fps 30 캡(서버 부하 절감)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(session_unix)세션 시작 inject=true bitrate=1800000 relayed=true"), std::string::npos);
  EXPECT_NE(log.find("30fps 1800000bps"), std::string::npos) << log;
}

namespace {

bool dark(Rgb c) { return c.r < 140 && c.g < 140 && c.b < 150; }

// The agent's bubbles crossed by column x, top to bottom, as row spans.
std::vector<std::pair<int, int>> bubble_rows(const drovane::testing::Image& img, int x, uint32_t fill) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < img.height; ++y) {
    if (img.at(x, y) != Rgb::hex(fill)) continue;
    if (out.empty() || out.back().second + 1 < y) out.push_back({y, y});
    out.back().second = y;
  }
  return out;
}

}  // namespace

// Outside text that once stopped the app: a 70,000-character line (more
// than the toolkit can draw in one piece) and characters outside the glyphs
// baked at start. Every line is acknowledged, the long one shows wrapped and
// scrolls, the rare characters show as themselves (not as the replacement
// glyph that a character the font lacks gets), and the session still ends
// in order.
TEST_F(SessionE2E, LongChatLineAndRareCharactersShowAndTheSessionGoesOn) {
  constexpr uint32_t kAgentBubble = 0xF2F4F6;
  std::string long_line;
  for (int i = 0; i < 7000; ++i) long_line += "0123456789";
  const std::string rare = "♥ ～ ㆍ 漢";
  start_agent({"--chat", long_line, "--chat", "♥", "--chat", "～", "--chat", "ㆍ", "--chat", "漢",
               // Thai is not in the Korean face: the replacement glyph to compare with.
               "--chat", "ก", "--chat", rare, "--expect-chat", "done", "--end", "--hold", "5"});
  start_app();
  ASSERT_TRUE(agent_said("CHAT-ACK 1")) << agent_out();
  ASSERT_TRUE(agent_said("CHAT-ACK 7")) << agent_out();
  auto win = x_->wait_window("Drovane 원격제어", app_.pid, 30s);
  ASSERT_TRUE(win);

  // The two newest bubbles, at the bottom: the replacement glyph, then the
  // rare characters.
  const int column = 30;  // inside the agent's bubbles, left of their text
  drovane::testing::Image img;
  std::vector<std::string> replacement, shown;
  bool drawn = wait_until(
      [&] {
        img = x_->grab(*win);
        if (img.width == 0) return false;
        auto spans = bubble_rows(img, column, kAgentBubble);
        if (spans.size() < 3) return false;
        auto shapes = [&](std::pair<int, int> s) {
          return drovane::testing::glyph_shapes(img, column, img.width / 2, s.first, s.second, dark);
        };
        replacement = shapes(spans[spans.size() - 2]);
        shown = shapes(spans.back());
        if (replacement.size() != 1 || shown.size() < 4) return false;
        return std::ranges::none_of(shown, [&](const std::string& g) { return g == replacement[0]; });
      },
      60s, 100ms);
  img.save_png(dir_ / "rare_characters.png");
  ASSERT_TRUE(drawn) << "replacement glyphs " << replacement.size() << ", shown glyphs " << shown.size();
  EXPECT_EQ(app_.wait_exit(0ms), std::nullopt);  // still up

  // The long line is one bubble, wrapped to at most three quarters of the
  // width, and fills the chat above the short ones.
  auto spans = bubble_rows(img, column, kAgentBubble);
  const auto long_bubble = spans.front();
  EXPECT_GT(long_bubble.second - long_bubble.first, 100);
  int right = 0;
  for (int x = column; x < img.width; ++x)
    if (img.at(x, (long_bubble.first + long_bubble.second) / 2) == Rgb::hex(kAgentBubble)) right = x;
  EXPECT_LT(right, img.width * 3 / 4);

  // Scrolling up shows other rows of it, drawn: ink on most of its rows.
  auto g = x_->geometry(*win);
  x_->move_pointer(g.x + g.width / 2, g.y + (long_bubble.first + long_bubble.second) / 2);
  x_->wheel(+20);
  drovane::testing::Image up;
  bool scrolled = wait_until(
      [&] {
        up = x_->grab(*win);
        auto s = up.width ? bubble_rows(up, column, kAgentBubble) : decltype(spans){};
        // Only the long bubble in view now.
        return s.size() == 1 && s.front().second - s.front().first > 250;
      },
      30s, 100ms);
  up.save_png(dir_ / "long_line_scrolled.png");
  ASSERT_TRUE(scrolled);
  auto view = bubble_rows(up, column, kAgentBubble).front();
  int rows_with_ink = 0;
  for (int y = view.first; y <= view.second; ++y) {
    bool ink = false;
    for (int x = column; x < right && !ink; ++x) ink = dark(up.at(x, y));
    rows_with_ink += ink;
  }
  EXPECT_GT(rows_with_ink, (view.second - view.first) / 2);

  // The customer answers; the agent then ends the session and the app exits 0.
  x_->type("done\n");
  ASSERT_TRUE(agent_said("CHAT-IN done")) << agent_out();
  ASSERT_TRUE(agent_said("END-SENT")) << agent_out();
  EXPECT_EQ(app_.wait_exit(60s), std::optional<int>(0)) << app_log();
  EXPECT_EQ(agent_.wait_exit(60s), std::optional<int>(0)) << agent_out();
}

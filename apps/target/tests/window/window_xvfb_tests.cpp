// The real app window under Xvfb: screenshots with colour probes, typing,
// clicking and dragging through XTest, and the exit paths.
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"
#include "window/screens.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using drovane::testing::ChildProcess;
using drovane::testing::Geometry;
using drovane::testing::Image;
using drovane::testing::Rgb;
using drovane::testing::wait_until;
using drovane::testing::XDriver;
namespace colour = drovane::target::colour;

namespace {

constexpr const char* kTitle = "Drovane 원격제어";
constexpr const char* kGpuFatal = "그래픽 장치를 초기화할 수 없습니다(GPU 가속/드라이버 필요)";

bool dark(Rgb c) { return c.r < 140 && c.g < 140 && c.b < 150; }

struct Box {
  int x0, x1, y0, y1;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// Runs of one exact colour along row y, at least `min_len` long.
std::vector<std::pair<int, int>> runs(const Image& img, int y, uint32_t colour, int min_len) {
  std::vector<std::pair<int, int>> out;
  Rgb c = Rgb::hex(colour);
  int x = 0;
  while (x < img.width) {
    if (img.at(x, y) != c) {
      ++x;
      continue;
    }
    int s = x;
    while (x < img.width && img.at(x, y) == c) ++x;
    if (x - s >= min_len) out.push_back({s, x});
  }
  return out;
}

// The bounding box of every pixel of an exact colour inside a region.
std::optional<Box> bounds_of(const Image& img, uint32_t colour, int y_from = 0, int y_to = -1) {
  if (y_to < 0) y_to = img.height;
  Rgb c = Rgb::hex(colour);
  std::optional<Box> b;
  for (int y = y_from; y < y_to; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.at(x, y) == c) {
        if (!b) b = Box{x, x, y, y};
        b->x0 = std::min(b->x0, x);
        b->x1 = std::max(b->x1, x);
        b->y0 = std::min(b->y0, y);
        b->y1 = std::max(b->y1, y);
      }
  return b;
}

// The six white digit boxes: the first row below the logo with six white runs.
std::vector<Box> digit_boxes(const Image& img) {
  for (int y = 150; y < img.height; ++y) {
    auto r = runs(img, y, colour::kWhite, 30);
    if (r.size() == 6) {
      std::vector<Box> boxes;
      for (auto [a, b] : r) boxes.push_back({a, b, y, y + 44});
      return boxes;
    }
  }
  return {};
}

// The connect button: the rows that hold an accent run at least 300 wide.
std::optional<Box> connect_button(const Image& img) {
  std::optional<Box> b;
  for (int y = 52; y < img.height; ++y)
    for (auto [a, e] : runs(img, y, colour::kAccent, 300)) {
      if (!b) b = Box{a, e, y, y};
      b->y1 = y;
    }
  return b;
}

int digits_shown(const Image& img, const std::vector<Box>& boxes) {
  int n = 0;
  for (const auto& b : boxes) {
    int ink = 0;
    for (int y = b.y0 + 4; y < b.y1 && y < img.height; ++y)
      for (int x = b.x0 + 4; x < b.x1 - 4; ++x) ink += dark(img.at(x, y));
    if (ink > 8) ++n;
  }
  return n;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(DROVANE_BINARY_DIR) / "window-tests" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    script_ = dir_ / "script.txt";
    std::ofstream(script_).flush();
    x_ = std::make_unique<XDriver>();
    // Each test starts from a pointer outside any window.
    x_->move_pointer(2, 2);
  }
  void TearDown() override { app_.kill_now(); }

  void start(const char* binary, std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::vector<std::string> unset = {}) {
    args.insert(args.begin(), binary);
    env["TMPDIR"] = (dir_ / "tmp").string();
    env["DROVANE_DEBUG_LOG"] = "1";
    env["DROVANE_HARNESS_SCRIPT"] = script_.string();
    unset.push_back("DROVANE_GUI_PREVIEW");
    app_ = drovane::testing::spawn_process(args, env, unset, dir_);
  }

  unsigned long window() {
    auto w = x_->wait_window(kTitle, app_.pid, 60s);
    if (!w) {
      ADD_FAILURE() << "no window; stderr: " << app_.read_stderr();
      return 0;
    }
    return *w;
  }

  void script(const std::string& line) { std::ofstream(script_, std::ios::app) << line << "\n"; }

  std::string log() const { return drovane::testing::read_text(dir_ / "tmp" / "drovane-debug.log"); }

  bool wait_stdout(const std::string& what, std::chrono::milliseconds t = 20s) {
    return wait_until([&] { return app_.read_stdout().find(what) != std::string::npos; }, t);
  }

  bool wait_log(const std::string& what, std::chrono::milliseconds t = 20s) {
    return wait_until([&] { return log().find(what) != std::string::npos; }, t);
  }

  // Grabs until `pred` holds (or the time is up) and saves the last picture.
  Image wait_image(unsigned long win, const std::function<bool(const Image&)>& pred, const std::string& png,
                   std::chrono::milliseconds t = 90s) {
    Image img;
    bool ok = wait_until(
        [&] {
          img = x_->grab(win);
          return img.width > 0 && pred(img);
        },
        t, 50ms);
    if (!png.empty()) img.save_png(fs::path(DROVANE_BINARY_DIR) / "window-screens" / png);
    EXPECT_TRUE(ok) << "screen condition for " << png << " not reached";
    return img;
  }

  fs::path dir_, script_;
  std::unique_ptr<XDriver> x_;
  ChildProcess app_;
};

bool key_entry_ready(const Image& img) {
  auto boxes = digit_boxes(img);
  if (boxes.size() != 6) return false;
  // The focused field marks the first box with the accent border.
  const Box& b = boxes[0];
  return img.count_in(colour::kAccent, b.x0 - 3, b.y0 - 6, b.x1 + 3, b.y1 + 12) > 20;
}

TEST_F(WindowTest, KeyEntryScreenColoursKoreanTextIdleAndClose) {
  start(DROVANE_APP, {});
  auto win = window();
  ASSERT_NE(win, 0u);
  Geometry g = x_->geometry(win);
  EXPECT_EQ(g.width, 380);
  EXPECT_EQ(g.height, 640);
  EXPECT_EQ(g.x, (1280 - 380) / 2);
  EXPECT_EQ(g.y, (800 - 640) / 2);

  Image img = wait_image(win, key_entry_ready, "key_entry.png");
  // Title bar separator and the window's own border.
  for (int x = 1; x < 379; ++x) ASSERT_EQ(img.at(x, 51).value(), colour::kBorder) << x;
  for (int y = 0; y < 640; ++y) ASSERT_EQ(img.at(0, y).value(), colour::kBorder) << y;
  for (int y = 0; y < 640; ++y) ASSERT_EQ(img.at(379, y).value(), colour::kBorder) << y;
  EXPECT_EQ(img.at(200, 30).value(), colour::kBackground);
  EXPECT_GT(img.count(colour::kBackground), 100000u);
  // The connect button: 312 wide, accent-filled.
  bool button_row = false;
  for (int y = 300; y < 640 && !button_row; ++y)
    for (auto [a, b] : runs(img, y, colour::kAccent, 300)) button_row |= (b - a >= 306 && b - a <= 312);
  EXPECT_TRUE(button_row);
  EXPECT_GT(img.count(colour::kAccent), 312u * 40u);
  EXPECT_GT(img.count(colour::kWhite), 6u * 30u * 40u);
  EXPECT_GT(img.count_blend(colour::kMainText, colour::kBackground), 20u);
  EXPECT_GT(img.count_blend(colour::kSecondaryText, colour::kBackground), 20u);
  EXPECT_GT(img.count_blend(colour::kFooterText, colour::kBackground), 10u);
  EXPECT_EQ(img.count_blend(colour::kAlert, colour::kBackground), 0u);  // no notice

  // The heading renders as real Hangul glyphs: many different shapes. A face
  // without Hangul would repeat one replacement glyph.
  auto boxes = digit_boxes(img);
  ASSERT_EQ(boxes.size(), 6u);
  int band_top = -1, band_bottom = -1;
  for (int y = 150; y < boxes[0].y0 - 50; ++y) {
    int ink = 0;
    for (int x = 10; x < 370; ++x) ink += img.at(x, y) == Rgb::hex(colour::kMainText);
    if (ink > 0 && band_top < 0) band_top = y;
    if (ink > 0) band_bottom = y;
  }
  ASSERT_GT(band_top, 0);
  auto shapes = drovane::testing::glyph_shapes(img, 1, img.width - 1, band_top - 4, band_bottom + 4, dark);
  std::set<std::string> distinct(shapes.begin(), shapes.end());
  EXPECT_GE(shapes.size(), 9u);
  EXPECT_GE(distinct.size(), 9u);

  std::string l = log();
  for (const char* line : {"Metal device 생성 실패", "DX12 device 생성 실패", "Vulkan device 생성 실패",
                           "GL 성공: ", "GUI 시작 elevated=false"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
  EXPECT_EQ(l.find("한글 폰트를 찾지 못함"), std::string::npos);

  // Idle, the app draws at most about one frame a second.
  std::this_thread::sleep_for(1500ms);
  int redraws = x_->count_redraws(win, 6s);
  ASSERT_GE(redraws, 0) << "no DAMAGE extension";
  EXPECT_LE(redraws, 7);

  // Closing before any session: exit 0 at once, no SessionEnd.
  x_->send_close(win);
  EXPECT_EQ(app_.wait_exit(20s), std::optional<int>(0));
  EXPECT_NE(log().find("GUI 창 닫힘 → 종료"), std::string::npos);
  EXPECT_EQ(log().find("SessionEnd"), std::string::npos);
}

TEST_F(WindowTest, TypingEnterChatAndDisconnect) {
  start(DROVANE_HARNESS, {"--server", "127.0.0.1"});
  auto win = window();
  ASSERT_NE(win, 0u);
  Image img = wait_image(win, key_entry_ready, "");
  auto boxes = digit_boxes(img);
  ASSERT_EQ(boxes.size(), 6u);

  x_->type("12a3");
  img = wait_image(
      win, [&](const Image& i) { return digits_shown(i, boxes) == 3; }, "key_three_digits.png");
  // Enter with three digits does nothing.
  x_->key(XK_Return);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app_.read_stdout().find("params"), std::string::npos);

  x_->type("-45 67");
  img = wait_image(
      win, [&](const Image& i) { return digits_shown(i, boxes) == 6; }, "key_six_digits.png");
  x_->key(XK_Return);
  ASSERT_TRUE(wait_stdout("params server=127.0.0.1 key=123456 signal=9443 stun=9444 inject=1 webrtc=0 self_remote=0"))
      << app_.read_stdout();

  script("status 서버에 연결 중...");
  img = wait_image(
      win,
      [](const Image& i) {
        return i.count_blend(colour::kSecondaryText, colour::kBackground) > 20 && digit_boxes(i).empty();
      },
      "connecting.png");
  EXPECT_GT(img.count_blend(colour::kMainText, colour::kBackground), 10u);  // the spinner

  script("agent agent7|3|김상담");
  script("connected local 127.0.0.1:40000");
  img = wait_image(
      win, [](const Image& i) { return i.count(colour::kCardFill) > 250u * 40u; }, "connected.png");
  EXPECT_GT(img.count(colour::kCardBorder), 200u);
  EXPECT_GT(img.count_blend(colour::kGreen, colour::kCardFill), 30u);
  EXPECT_GT(img.count(colour::kAlertBorder), 300u);                           // disconnect button border
  EXPECT_GT(img.count_blend(colour::kAlert, colour::kWhite), 20u);            // its icon and text
  EXPECT_GT(img.count_blend(colour::kFooterText, colour::kBackground), 10u);  // empty-chat hint
  EXPECT_GT(img.count(colour::kAccent), 1000u);                               // send button
  size_t accent_before = img.count(colour::kAccent);

  script("inbox 안녕하세요, 무엇을 도와드릴까요?");
  img = wait_image(
      win, [](const Image& i) { return i.count(colour::kAgentBubble) > 1500u; }, "chat_agent.png");

  x_->type("hello\n");
  ASSERT_TRUE(wait_stdout("outbox hello\n")) << app_.read_stdout();
  img = wait_image(
      win, [&](const Image& i) { return i.count(colour::kAccent) > accent_before + 800u; }, "chat_own.png");
  Geometry g = x_->geometry(win);
  EXPECT_EQ(g.width, 380);
  EXPECT_EQ(g.height, 640);

  // 연결 끊기 sends SessionEnd through the exit sink and exits 0.
  script("sink");
  ASSERT_TRUE(wait_stdout("sink-registered"));
  auto button = bounds_of(img, colour::kAlertBorder, 52, 300);
  ASSERT_TRUE(button);
  x_->click(g.x + button->cx(), g.y + button->cy());
  EXPECT_EQ(app_.wait_exit(20s), std::optional<int>(0));
  EXPECT_NE(app_.read_stdout().find("sink 3 0b\n"), std::string::npos) << app_.read_stdout();
  EXPECT_NE(log().find("GUI 닫기/종료 → 종료"), std::string::npos);
  EXPECT_NE(log().find("정상 종료 → 뷰어에 SessionEnd 송신"), std::string::npos);
}

// The chat input box: its top and bottom borders are the long runs of the
// border colour in the window's lower part (the separator above the chat
// spans the whole width and sits higher up); the runs stop where the corners
// (radius 18) begin.
std::optional<Box> chat_input_box(const Image& img) {
  std::optional<Box> b;
  for (int y = img.height / 2; y < img.height - 2; ++y)
    for (auto [a, e] : runs(img, y, colour::kBorder, 150)) {
      if (e - a > img.width - 20) continue;
      if (!b) b = Box{a - 18, e + 18, y, y};
      b->y1 = y;
    }
  return b;
}

int input_box_rows(const Image& img) {
  auto b = chat_input_box(img);
  if (!b) return 0;
  int h = b->y1 - b->y0 + 1;
  return (h - 16) % 22 == 0 ? (h - 16) / 22 : -h;
}

// The caret: a one-pixel accent bar inside the input box.
bool caret_in_box(const Image& img) {
  auto b = chat_input_box(img);
  if (!b) return false;
  std::set<int> columns;
  int n = 0;
  for (int y = b->y0 + 2; y < b->y1 - 1; ++y)
    for (int x = b->x0; x < b->x1; ++x)
      if (img.at(x, y) == Rgb::hex(colour::kAccent)) {
        columns.insert(x);
        ++n;
      }
  bool inside = !columns.empty() && *columns.begin() > b->x0 + 8 && *columns.rbegin() < b->x1 - 8;
  return inside && columns.size() == 1 && n >= 10;
}

// Korean with blanks, as a customer types it.
std::string korean_line(size_t chars) {
  const std::string words =
      "화면이 자꾸 멈춰서 연락드렸습니다 프로그램을 다시 설치해도 같은 문제가 생깁니다 확인 부탁드립니다 ";
  std::string out;
  size_t n = 0;
  for (size_t i = 0; n < chars; ++n) {
    size_t len = (static_cast<unsigned char>(words[i]) < 0x80) ? 1 : 3;
    out += words.substr(i, len);
    i = (i + len) % words.size();
  }
  return out;
}

TEST_F(WindowTest, ChatFieldWrapsTypedKoreanAndGrowsToThreeRows) {
  const std::string line = korean_line(90);
  x_->bind_keys(line);
  start(DROVANE_HARNESS, {"--server", "127.0.0.1", "--join", "123456"});
  auto win = window();
  ASSERT_NE(win, 0u);
  script("connected local 127.0.0.1:40000");
  Image img = wait_image(
      win, [](const Image& i) { return i.count(colour::kCardFill) > 1000u && caret_in_box(i); },
      "chat_field_empty.png");
  EXPECT_EQ(input_box_rows(img), 1);

  // Past one row's width the text wraps and the box grows a row.
  x_->type(korean_line(30));
  img = wait_image(
      win, [](const Image& i) { return input_box_rows(i) == 2 && caret_in_box(i); }, "chat_field_two_rows.png");
  // Sixty characters fill three rows of 248 px.
  x_->type(line.substr(korean_line(30).size(), korean_line(60).size() - korean_line(30).size()));
  img = wait_image(
      win, [](const Image& i) { return input_box_rows(i) == 3 && caret_in_box(i); }, "chat_field_three_rows.png");
  // More rows than three: the box stays at three and its rows scroll to keep
  // the caret, at the end of the text, in view.
  x_->type(line.substr(korean_line(60).size()));
  img = wait_image(
      win, [](const Image& i) { return input_box_rows(i) == 3 && caret_in_box(i); }, "chat_field_scrolled.png");
  auto box = chat_input_box(img);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->y1 - box->y0 + 1, 22 * 3 + 16);
  // Text fills the rows, inside the box.
  int ink_rows = 0;
  for (int y = box->y0 + 1; y < box->y1; ++y) {
    int ink = 0;
    for (int x = box->x0; x < box->x1; ++x) ink += dark(img.at(x, y));
    ink_rows += ink > 0;
  }
  EXPECT_GE(ink_rows, 3 * 8);

  // Enter sends the whole line (one line, as typed, trimmed) and the box shrinks back.
  x_->key(XK_Return);
  std::string sent = line.substr(0, line.find_last_not_of(' ') + 1);
  ASSERT_TRUE(wait_stdout("outbox " + sent + "\n")) << app_.read_stdout();
  wait_image(
      win, [](const Image& i) { return input_box_rows(i) == 1 && i.count(colour::kAccent) > 2000u; },
      "chat_field_sent.png");
}

TEST_F(WindowTest, ConnectButtonWithFewDigitsThenFailureNotice) {
  start(DROVANE_HARNESS, {"--server", "127.0.0.1"});
  auto win = window();
  ASSERT_NE(win, 0u);
  Image img = wait_image(win, key_entry_ready, "");
  auto boxes = digit_boxes(img);
  x_->type("12");
  img = wait_image(
      win, [&](const Image& i) { return digits_shown(i, boxes) == 2; }, "");
  Geometry g = x_->geometry(win);
  auto button = connect_button(img);
  ASSERT_TRUE(button);
  x_->click(g.x + button->cx(), g.y + button->cy());
  ASSERT_TRUE(wait_stdout("key=12 ")) << app_.read_stdout();

  const std::string message =
      "상담원 번호를 찾을 수 없습니다. 번호를 다시 확인하거나 상담원에게 새 번호를 받아 주세요.";
  script("failed " + message);
  img = wait_image(
      win,
      [&](const Image& i) {
        return i.count_blend(colour::kAlert, colour::kBackground) > 100u && digit_boxes(i).size() == 6u;
      },
      "notice.png");
  EXPECT_TRUE(wait_log("연결 실패: " + message));
  boxes = digit_boxes(img);
  EXPECT_EQ(digits_shown(img, boxes), 2);  // a typed key stays
  // The window can connect again with fresh channels.
  button = connect_button(img);
  ASSERT_TRUE(button);
  x_->click(g.x + button->cx(), g.y + button->cy());
  EXPECT_TRUE(wait_until(
      [&] {
        std::string out = app_.read_stdout();
        return out.find("params", out.find("params") + 1) != std::string::npos;
      },
      20s));
}

TEST_F(WindowTest, FailedJoinEmptiesKeyAndAsksForIt) {
  start(DROVANE_HARNESS, {"--server", "127.0.0.1", "--join", "123456"});
  ASSERT_TRUE(wait_stdout("key=123456 ")) << "the join starts before any input";
  auto win = window();
  ASSERT_NE(win, 0u);
  script("failed 연결 실패: 테스트");
  Image img = wait_image(
      win,
      [&](const Image& i) {
        return i.count_blend(colour::kAlert, colour::kBackground) > 20u && digit_boxes(i).size() == 6u;
      },
      "");
  EXPECT_EQ(digits_shown(img, digit_boxes(img)), 0);
  Geometry g = x_->geometry(win);
  auto button = connect_button(img);
  ASSERT_TRUE(button);
  size_t red_before = img.count_blend(colour::kAlert, colour::kBackground);
  x_->click(g.x + button->cx(), g.y + button->cy());
  // The notice text changes to the missing-key request; no second worker.
  img = wait_image(
      win, [&](const Image& i) { return i.count_blend(colour::kAlert, colour::kBackground) != red_before; },
      "notice_missing_key.png");
  std::this_thread::sleep_for(500ms);
  std::string out = app_.read_stdout();
  EXPECT_EQ(out.find("params", out.find("params") + 1), std::string::npos);
}

TEST_F(WindowTest, ClosingDuringSessionSendsSessionEndAndExitsZero) {
  start(DROVANE_HARNESS, {"--server", "127.0.0.1", "--join", "123456"});
  auto win = window();
  ASSERT_NE(win, 0u);
  script("sink");
  script("connected relay 127.0.0.1:9445");
  ASSERT_TRUE(wait_stdout("sink-registered"));
  wait_image(
      win, [](const Image& i) { return i.count(colour::kCardFill) > 1000u; }, "");
  auto t0 = std::chrono::steady_clock::now();
  x_->send_close(win);
  EXPECT_EQ(app_.wait_exit(20s), std::optional<int>(0));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);  // the grace period for the last message
  EXPECT_NE(app_.read_stdout().find("sink 3 0b\n"), std::string::npos) << app_.read_stdout();
  EXPECT_NE(log().find("GUI 창 닫힘 → 종료"), std::string::npos);
}

TEST_F(WindowTest, SelfRemoteWindowAndFailureExit) {
  start(DROVANE_HARNESS, {"--server", "127.0.0.1", "--signal-port", "1", "--key", "123456", "--self-remote"});
  ASSERT_TRUE(wait_stdout("self_remote=1"));
  auto win = window();
  ASSERT_NE(win, 0u);
  Geometry g = x_->geometry(win);
  EXPECT_EQ(g.width, 380);
  EXPECT_EQ(g.height, 212);
  script("connected local 127.0.0.1:40000");
  Image img = wait_image(
      win, [](const Image& i) { return i.count(colour::kCardFill) > 1000u; }, "self_remote_connected.png");
  EXPECT_GT(img.count(colour::kAlertBorder), 300u);  // the disconnect button
  EXPECT_LT(img.count(colour::kAccent), 800u);       // no chat input or send button

  auto t0 = std::chrono::steady_clock::now();
  script("failed 상담원이 연결 대기를 끝냈습니다. 상담원에게 새 번호를 받아 주세요.");
  ASSERT_TRUE(wait_until([&] { return x_->geometry(win).height == 320; }, 10s));
  wait_image(
      win, [](const Image& i) { return i.count_blend(colour::kAlert, colour::kBackground) > 20u; },
      "self_remote_failed.png");
  EXPECT_EQ(app_.wait_exit(30s), std::optional<int>(0));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2800ms);
  EXPECT_NE(log().find("self-remote 연결 실패 → 종료 통지 후 프로세스 종료"), std::string::npos);
}

// The session engine ends a self-remote session and reports it to a slow
// gate; meanwhile the user closes the window. The window's exit loses the
// race: it must not hold the event loop for the length of the report.
TEST_F(WindowTest, CloseDuringASlowSelfRemoteReportKeepsTheWindowAnswering) {
  drovane::testing::TestGateProcess gate({.script = {{"handshake_delay", 2.5}}});
  start(DROVANE_HARNESS,
        {"--server", "127.0.0.1", "--signal-port", std::to_string(gate.port()), "--key", "123456", "--self-remote"},
        {{"DROVANE_GATE_CA", gate.ca_pem()}});
  auto win = window();
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(x_->ping(win, 10s));  // the check works on an idle window
  script("connected local 127.0.0.1:40000");
  script("end-session");
  // The report's connection is open and waits for the gate's handshake.
  ASSERT_TRUE(gate.wait_for([](const auto& ev) {
    for (const auto& e : ev)
      if (e.value("ev", "") == "handshake") return true;
    return false;
  }));
  x_->send_close(win);
  EXPECT_TRUE(x_->ping(win, 1500ms)) << "the window stopped answering during the report";
  // Still running: the report is not done yet, and the end is the report's.
  EXPECT_FALSE(app_.wait_exit(0ms).has_value());
  EXPECT_TRUE(gate.received_messages().empty());
  EXPECT_EQ(app_.wait_exit(30s), std::optional<int>(0));
  std::vector<std::string> types;
  for (const auto& m : gate.received_messages()) types.push_back(m.value("type", ""));
  EXPECT_EQ(types, std::vector<std::string>{"device_session_ended"});
  const std::string l = log();
  EXPECT_NE(l.find("GUI 창 닫힘 → 종료"), std::string::npos) << l;
  EXPECT_EQ(l.find("SessionEnd 송신"), std::string::npos) << l;  // the window's exit did not run
}

// A panic of the session worker thread: reported with the thread and the
// throw site, and the window lives on.
TEST_F(WindowTest, WorkerThreadPanicNamesTheThreadAndTheThrowSite) {
  start(DROVANE_HARNESS, {"--server", "127.0.0.1", "--join", "123456"});
  auto win = window();
  ASSERT_NE(win, 0u);
  script("throw worker gave up");
  const fs::path panic_file = dir_ / "tmp" / "drovane_target_panic.txt";
  ASSERT_TRUE(
      wait_until([&] { return drovane::testing::read_text(panic_file).find("gave up") != std::string::npos; }, 20s));
  const std::string panic = drovane::testing::read_text(panic_file);
  EXPECT_TRUE(std::regex_search(
      panic, std::regex("^thread 'unnamed' panicked at [^\n]*window_harness\\.cpp:[0-9]+:\nworker gave up\n"
                        "stack backtrace:")))
      << panic;
  EXPECT_NE(panic.find("scripted_worker"), std::string::npos) << panic;  // the throwing function
  EXPECT_TRUE(x_->ping(win, 5s));
  EXPECT_FALSE(app_.wait_exit(0ms).has_value());
}

TEST_F(WindowTest, PreviewShowsSampleConnectedScreen) {
  start(DROVANE_APP, {}, {{"DROVANE_GUI_PREVIEW", "connected"}});
  auto win = window();
  ASSERT_NE(win, 0u);
  Image img = wait_image(
      win,
      [](const Image& i) { return i.count(colour::kCardFill) > 250u * 40u && i.count(colour::kAgentBubble) > 3000u; },
      "preview_connected.png");
  EXPECT_GT(img.count_blend(colour::kGreen, colour::kCardFill), 30u);
  EXPECT_GT(img.count(colour::kAccent), 2500u);                              // own bubble and send button
  EXPECT_GT(img.count_blend(colour::kMainText, colour::kAgentBubble), 30u);  // agent bubble text
}

TEST_F(WindowTest, TitleBarDragMovesAndEdgesResize) {
  start(DROVANE_APP, {});
  auto win = window();
  ASSERT_NE(win, 0u);
  wait_image(win, key_entry_ready, "");
  Geometry g0 = x_->geometry(win);
  x_->move_pointer(g0.x + 150, g0.y + 26);
  std::this_thread::sleep_for(100ms);
  x_->button(true);
  for (int i = 1; i <= 12; ++i) {
    std::this_thread::sleep_for(40ms);
    x_->move_pointer(g0.x + 150 + 10 * i, g0.y + 26 - 5 * i);
  }
  std::this_thread::sleep_for(300ms);
  x_->button(false);
  x_->sync();
  EXPECT_TRUE(wait_until(
      [&] {
        Geometry g = x_->geometry(win);
        return g.x == g0.x + 120 && g.y == g0.y - 60;
      },
      10s))
      << x_->geometry(win).x << "," << x_->geometry(win).y;

  // The right edge resizes; the minimum width holds.
  Geometry g1 = x_->geometry(win);
  x_->move_pointer(g1.x + g1.width - 3, g1.y + 300);
  std::this_thread::sleep_for(100ms);
  x_->button(true);
  for (int i = 1; i <= 6; ++i) {
    std::this_thread::sleep_for(40ms);
    x_->move_pointer(g1.x + g1.width - 3 + 10 * i, g1.y + 300);
  }
  std::this_thread::sleep_for(300ms);
  x_->button(false);
  EXPECT_TRUE(wait_until([&] { return x_->geometry(win).width == 440; }, 10s)) << x_->geometry(win).width;
  Geometry g2 = x_->geometry(win);
  x_->move_pointer(g2.x + g2.width - 3, g2.y + 300);
  std::this_thread::sleep_for(100ms);
  x_->button(true);
  for (int i = 1; i <= 6; ++i) {
    std::this_thread::sleep_for(40ms);
    x_->move_pointer(g2.x + g2.width - 3 - 30 * i, g2.y + 300);
  }
  std::this_thread::sleep_for(300ms);
  x_->button(false);
  EXPECT_TRUE(wait_until([&] { return x_->geometry(win).width == 340; }, 10s)) << x_->geometry(win).width;
  wait_image(win, key_entry_ready, "key_entry_resized.png");
}

TEST_F(WindowTest, MissingGlxLogsAndStopsWithFatalText) {
  start((fs::path(DROVANE_SOURCE_DIR) / "tests/tools/with-xvfb").c_str(), {DROVANE_APP},
        {{"XVFB_ARGS", "-extension GLX"}});
  auto code = app_.wait_exit(60s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(app_.read_stderr().find(kGpuFatal), std::string::npos) << app_.read_stderr();
  std::string l = log();
  EXPECT_NE(l.find("GL device 생성 실패(fallback=false)"), std::string::npos) << l;
  EXPECT_NE(l.find("GL device 생성 실패(fallback=true)"), std::string::npos);
  EXPECT_NE(l.find("모든 백엔드 device 생성 실패 — 종료"), std::string::npos);
  EXPECT_NE(drovane::testing::read_text(dir_ / "tmp" / "drovane_target_panic.txt").find(kGpuFatal), std::string::npos);
}

// Options take no part in it: --help is an unknown option like any other,
// skipped by the command line.
TEST_F(WindowTest, NoDisplaySaysSoThenStopsFatally) {
  for (const auto& args : {std::vector<std::string>{}, {"--help"}, {"--bogus"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    start(DROVANE_APP, args, {}, {"DISPLAY"});
    ASSERT_EQ(app_.wait_exit(30s), std::optional<int>(101));
    // One line of its own, then the panic report as before.
    const std::string err = app_.read_stderr();
    EXPECT_EQ(err.rfind("Drovane — 오류: 디스플레이에 연결할 수 없습니다(DISPLAY 확인): ", 0), 0u) << err;
    const auto report = err.find('\n') + 1;
    EXPECT_EQ(err.compare(report, 23, "thread 'main' panicked "), 0) << err;
    EXPECT_NE(err.find("event loop: ", report), std::string::npos) << err;
  }
}

}  // namespace

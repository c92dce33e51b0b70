// The real settings window of drovane-service under Xvfb: screenshots of
// each service status and of both dialogs with colour probes and Hangul
// that is drawn as distinct glyphs, and a whole installation driven with
// xdotool against the test gate (second factor, PC name), which leaves the
// credentials and the launch agent's property list behind and runs the
// daemon. Screenshots stay in the build folder.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "agent/launch_agent.h"
#include "drovane/testing/files.h"
#include "drovane/testing/gate_setup.h"
#include "drovane/testing/wait.h"
#include "drovane/testing/x_probe.h"
#include "settings/pc_name.h"
#include "settings/settings_ui.h"
#include "state/stored_state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using drovane::testing::ChildProcess;
using drovane::testing::Image;
using drovane::testing::Rgb;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
using drovane::testing::XDriver;
using json = nlohmann::json;
using namespace drovane::service;
namespace c = drovane::service::settings_colour;

namespace {

constexpr uint32_t kDialogTitleBar = 0x294A7A;  // the toolkit's dark style: a focused window's title bar

struct Box {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // inclusive
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

// The bounding box of the rows that hold a run of `colour` at least
// `min_len` long (and at most `max_len`), between rows y_from and y_to.
std::optional<Box> run_box(const Image& img, uint32_t colour, int min_len, int max_len = 1 << 20, int y_from = 0,
                           int y_to = -1, int x_from = 0, int x_to = -1) {
  if (y_to < 0) y_to = img.height;
  if (x_to < 0) x_to = img.width;
  const Rgb want = Rgb::hex(colour);
  std::optional<Box> b;
  for (int y = y_from; y < y_to; ++y) {
    int x = x_from;
    while (x < x_to) {
      if (img.at(x, y) != want) {
        ++x;
        continue;
      }
      const int s = x;
      while (x < x_to && img.at(x, y) == want) ++x;
      if (x - s < min_len || x - s > max_len) continue;
      if (!b) b = Box{s, x - 1, y, y};
      b->x0 = std::min(b->x0, s);
      b->x1 = std::max(b->x1, x - 1);
      b->y0 = std::min(b->y0, y);
      b->y1 = std::max(b->y1, y);
    }
  }
  return b;
}

// Pixels within `tolerance` of a colour inside a box.
size_t near_in(const Image& img, uint32_t colour, const Box& b, int tolerance = 30) {
  const Rgb w = Rgb::hex(colour);
  size_t n = 0;
  for (int y = std::max(b.y0, 0); y <= std::min(b.y1, img.height - 1); ++y)
    for (int x = std::max(b.x0, 0); x <= std::min(b.x1, img.width - 1); ++x) {
      const Rgb p = img.at(x, y);
      n += std::abs(p.r - w.r) <= tolerance && std::abs(p.g - w.g) <= tolerance && std::abs(p.b - w.b) <= tolerance;
    }
  return n;
}

// Pixels inside a box that are `colour` laid over `background` at an opacity
// of at least `min_alpha`: how anti-aliased text of that colour lands.
size_t blend_in(const Image& img, uint32_t colour, uint32_t background, const Box& b, double min_alpha = 0.5) {
  const Rgb f = Rgb::hex(colour), g = Rgb::hex(background);
  const int df[3] = {f.r - g.r, f.g - g.g, f.b - g.b};
  const int k = std::abs(df[0]) >= std::abs(df[1]) && std::abs(df[0]) >= std::abs(df[2]) ? 0
                : std::abs(df[1]) >= std::abs(df[2])                                     ? 1
                                                                                         : 2;
  if (df[k] == 0) return 0;
  size_t n = 0;
  for (int y = std::max(b.y0, 0); y <= std::min(b.y1, img.height - 1); ++y)
    for (int x = std::max(b.x0, 0); x <= std::min(b.x1, img.width - 1); ++x) {
      const Rgb p = img.at(x, y);
      const int pc[3] = {p.r - g.r, p.g - g.g, p.b - g.b};
      const double a = static_cast<double>(pc[k]) / df[k];
      if (a < min_alpha || a > 1.05) continue;
      bool fits = true;
      for (int i = 0; i < 3; ++i) fits = fits && std::abs(pc[i] - a * df[i]) <= 10;
      n += fits;
    }
  return n;
}

// Whether `checks` report no failure; what they report is held back.
bool passes(const std::function<void()>& checks) {
  ::testing::TestPartResultArray held;
  {
    ::testing::ScopedFakeTestPartResultReporter quiet(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &held);
    checks();
  }
  return held.size() == 0;
}

// Text of one colour drawn as distinct glyphs along a band: a face without
// Hangul would draw every syllable as the same box.
size_t distinct_glyphs(const Image& img, const Box& band, uint32_t colour) {
  const Rgb w = Rgb::hex(colour);
  auto ink = [&](Rgb p) { return std::abs(p.r - w.r) <= 60 && std::abs(p.g - w.g) <= 60 && std::abs(p.b - w.b) <= 60; };
  auto shapes = drovane::testing::glyph_shapes(img, band.x0, band.x1, band.y0, band.y1, ink);
  return std::set<std::string>(shapes.begin(), shapes.end()).size();
}

class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DROVANE_IN_NETNS"), std::string("1")) << "run through tests/tools/in-netns";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(DROVANE_BINARY_DIR) / "settings-window-tests" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    // The test and the window share HOME, so the paths of the stored state
    // and of the agent are the same for both.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    set_launchctl_program(DROVANE_LAUNCHCTL);
    x_ = std::make_unique<XDriver>();
    x_->move_pointer(1279, 799);
  }
  void TearDown() override {
    app_.kill_now();
    // A test that stopped half-way leaves no supervisor or daemon behind.
    (void)run_launchctl({"bootout", agent_service_target()});
  }

  void start(std::map<std::string, std::string> env = {}) {
    env["TMPDIR"] = (dir_ / "tmp").string();
    app_ = drovane::testing::spawn_process({DROVANE_SERVICE}, env, {"DROVANE_DEBUG_LOG"}, dir_);
    auto w = x_->wait_window(kSettingsTitle, app_.pid, 60s);
    ASSERT_TRUE(w) << "no window; stderr: " << app_.read_stderr();
    win_ = *w;
    geo_ = x_->geometry(win_);
    ASSERT_EQ(geo_.width, kSettingsWidth);
    ASSERT_EQ(geo_.height, kSettingsHeight);
  }

  Image shot() { return x_->grab(win_); }
  void save(const Image& img, const std::string& name) { ASSERT_TRUE(img.save_png(dir_ / (name + ".png"))); }
  // Waits until a screenshot passes `ok` and then `checks`, which report
  // only on the last one taken (returned). The window draws a frame when
  // something changes, and one more when the pointer leaves it: a frame
  // drawn in between shows the button under the pointer hovered, and on a
  // busy machine an action can end before the pointer has left.
  Image wait_shot(const std::function<bool(const Image&)>& ok, const char* what,
                  const std::function<void(const Image&)>& checks = {}) {
    Image img;
    const bool seen = wait_until(
        [&] {
          img = shot();
          return ok(img) && (!checks || passes([&] { checks(img); }));
        },
        60s, 100ms);
    EXPECT_TRUE(seen) << what << "; stderr: " << app_.read_stderr();
    if (checks) checks(img);
    return img;
  }

  std::string service_log() const {
    return drovane::testing::read_text(dir_ / "home/Library/Logs/Drovane/drovane-service.log");
  }

  // xdotool, as a person at the machine: root coordinates.
  void xdo(const std::string& args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The pointer then leaves the window, so no button shows hovered.
  void click(int x, int y) {
    xdo(fmt::format("mousemove {} {} sleep 0.2 click 1 sleep 0.2 mousemove 1279 799", geo_.x + x, geo_.y + y));
  }
  void type(const std::string& text) { xdo(fmt::format("type --delay 60 '{}'", text)); }
  void key(const std::string& k) { xdo("key --delay 60 " + k); }

  // Probes every screenshot shares: the title bar, the panel, the header and
  // the status card of `status`.
  void expect_frame(const Image& img, ServiceStatus status) {
    // Title bar: its fill across the top, the title texts in their colours.
    EXPECT_GE(img.count_in(c::kTitleBar, 0, 0, kSettingsWidth, 44), 15000u);
    EXPECT_GT(blend_in(img, c::kText, c::kTitleBar, Box{14, 90, 10, 34}), 30u) << "Drovane";
    const Box note{80, 200, 10, 34};
    EXPECT_GE(distinct_glyphs(img, note, c::kSecondary), 4u) << "원격 대기";
    // Close cross, at rest.
    EXPECT_GT(blend_in(img, c::kSecondary, c::kTitleBar, Box{kSettingsWidth - 38, kSettingsWidth - 8, 7, 37}), 8u);
    // Panel and header: the blue tile with the monitor, the header title.
    EXPECT_GE(img.count_in(c::kPanel, 0, 44, kSettingsWidth, kSettingsHeight), 60000u);
    auto tile = run_box(img, c::kAccent, 30, 44, 44, 130);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->x0, 24);
    EXPECT_NEAR(tile->width(), 44, 1);
    EXPECT_GT(near_in(img, c::kText, *tile, 10), 40u) << "the monitor inside the tile";
    EXPECT_GE(distinct_glyphs(img, Box{80, 400, tile->y0, tile->y0 + 24}, c::kText), 6u) << "원격 대기 설정";

    // The status card: fill and border across the panel, the dot, the title.
    const StatusCardLook look = status_card_look(status);
    auto card = run_box(img, look.fill, 300, 432, tile->y1, tile->y1 + 90);
    ASSERT_TRUE(card) << "card fill " << std::hex << look.fill;
    EXPECT_GE(card->x0, 24);
    EXPECT_LE(card->x1, 456);
    EXPECT_GT(img.count_in(look.border, 20, card->y0 - 4, 460, card->y1 + 4), 300u);
    EXPECT_GT(img.count_in(look.dot, 36, card->y0, 60, card->y1), 40u) << "dot";
    const Box title{58, 300, card->y0, card->cy()};
    EXPECT_GE(distinct_glyphs(img, title, look.title_colour), 6u) << look.title;
    EXPECT_GT(blend_in(img, c::kSecondary, look.fill, Box{58, 400, card->cy(), card->y1}), 40u) << look.subtitle;
  }

  // The row of action buttons: the primary button, and what follows it.
  void expect_buttons(const Image& img, ServiceStatus status) {
    auto install = run_box(img, c::kAccent, 100, 432, 250);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->x0 - 1 <= 24 && install->x0 + 1 >= 24, true) << install->x0;
    EXPECT_NEAR(install->height(), 46, 2);
    EXPECT_NEAR(install->width(), status == ServiceStatus::NotInstalled ? 432 : 260, 2);
    EXPECT_GE(distinct_glyphs(img, Box{install->x0, install->x1, install->y0 + 8, install->y1 - 8}, c::kText), 4u)
        << "설치 / 적용";
    const Box rest{install->x1 + 2, 460, install->y0, install->y1};
    const size_t green = blend_in(img, c::kGreen, c::kDarkButton, rest),
                 red = blend_in(img, c::kRed, c::kDarkButton, rest);
    switch (status) {
      case ServiceStatus::NotInstalled:
        EXPECT_EQ(img.count_in(c::kDarkButton, rest.x0, rest.y0, rest.x1, rest.y1), 0u);
        break;
      case ServiceStatus::Running:  // 중지, 삭제: red labels only
        EXPECT_EQ(green, 0u);
        EXPECT_GT(red, 30u);
        break;
      case ServiceStatus::Installed:  // 시작 in green, 삭제 in red
        EXPECT_GT(green, 15u);
        EXPECT_GT(red, 15u);
        break;
    }
    buttons_ = *install;
  }

  // The open dialog: its focused title bar; nothing when none is open.
  static std::optional<Box> dialog(const Image& img) { return run_box(img, kDialogTitleBar, 200, 480); }

  fs::path dir_;
  std::unique_ptr<XDriver> x_;
  ChildProcess app_;
  unsigned long win_ = 0;
  drovane::testing::Geometry geo_;
  Box buttons_;
};

TEST_F(SettingsWindow, NotInstalledAndStoppedLookAndClose) {
  // Nothing installed: one button as wide as the row. The stored account
  // fills the ID and says so in the status line; the close button ends the
  // process.
  ASSERT_TRUE(save_creds(Creds{"user01", "pw-old", "", "dev-1", "", ""}));
  start();
  Image img = wait_shot([&](const Image& i) { return i.count_in(c::kPanel, 0, 44, 480, 548) > 60000; }, "panel",
                        [&](const Image& i) {
                          expect_frame(i, ServiceStatus::NotInstalled);
                          expect_buttons(i, ServiceStatus::NotInstalled);
                        });
  save(img, "status-not-installed");
  EXPECT_GT(blend_in(img, c::kMuted, c::kPanel, Box{24, 456, buttons_.y1 + 10, buttons_.y1 + 34}), 30u)
      << "the stored-settings notice under the row";
  click(kSettingsWidth - 8 - 15, 22);
  EXPECT_EQ(app_.wait_exit(60s), 0) << app_.read_stderr();
  const std::string log = service_log();
  for (const char* line : {"[config_gui] OpenGL Metal device 생성 실패", "[config_gui] OpenGL GL 성공: ",
                           "[config_gui] 창·GPU·Dear ImGui 초기화 완료", "[config_gui] 닫기 버튼 → 종료"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // Installed but not running: start and delete besides a narrower button;
  // the window manager's close request ends the process too.
  const auto plist = *agent_plist_path();
  fs::create_directories(plist.parent_path());
  std::ofstream(plist) << agent_plist_text(DROVANE_SERVICE);
  start();
  img = wait_shot([&](const Image& i) { return i.count_in(c::kAmber, 36, 120, 60, 200) > 40; }, "amber dot",
                  [&](const Image& i) {
                    expect_frame(i, ServiceStatus::Installed);
                    expect_buttons(i, ServiceStatus::Installed);
                  });
  save(img, "status-stopped");
  x_->send_close(win_);
  EXPECT_EQ(app_.wait_exit(60s), 0) << app_.read_stderr();
  EXPECT_NE(service_log().find("[config_gui] 닫기 → 종료"), std::string::npos);
}

TEST_F(SettingsWindow, EmptyFieldsAndDragOnTheTitle) {
  start();
  Image img = wait_shot([&](const Image& i) { return i.count_in(c::kPanel, 0, 44, 480, 548) > 60000; }, "panel",
                        [&](const Image& i) { expect_buttons(i, ServiceStatus::NotInstalled); });
  // "설치 / 적용" with empty fields: the error line in red, nothing starts.
  click(buttons_.cx(), buttons_.cy());
  img = wait_shot(
      [&](const Image& i) {
        return blend_in(i, c::kRed, c::kPanel, Box{24, 456, buttons_.y1 + 10, 540}) > 30;
      },
      "error line");
  save(img, "empty-fields");
  EXPECT_FALSE(dialog(img));

  // Dragging on the title text moves the window with the pointer, the
  // grabbed point staying under it; each step waits for the window, so a
  // slow frame cannot make the release come before the drag has begun.
  const auto before = x_->geometry(win_);
  auto window_at = [&](int dx, int dy) {
    return wait_until(
        [&] {
          const auto g = x_->geometry(win_);
          return g.x == before.x + dx && g.y == before.y + dy;
        },
        30s);
  };
  xdo(fmt::format("mousemove {} {} sleep 0.2 mousedown 1 sleep 0.2 mousemove {} {}", before.x + 40, before.y + 22,
                  before.x + 60, before.y + 40));
  EXPECT_TRUE(window_at(20, 18)) << x_->geometry(win_).x << "," << x_->geometry(win_).y;
  xdo(fmt::format("mousemove {} {}", before.x + 140, before.y + 122));
  EXPECT_TRUE(window_at(100, 100)) << x_->geometry(win_).x << "," << x_->geometry(win_).y;
  xdo("mouseup 1 sleep 0.3 mousemove 1279 799");
  // Released, the window stays where it was left and takes clicks again.
  geo_ = x_->geometry(win_);
  EXPECT_EQ(geo_.x, before.x + 100);
  click(kSettingsWidth - 8 - 15, 22);
  EXPECT_EQ(app_.wait_exit(60s), 0) << app_.read_stderr();
}

// The window draws only when something changed; while an action runs it
// wakes every 50 ms (the spinner turns, messages are seen), and the row is
// disabled until the action's final message.
TEST_F(SettingsWindow, RedrawsOnlyWhileAnActionRuns) {
  // A gate that takes the login and never answers: the check runs until
  // its 15 s deadline.
  json script = {{"rules", json::array({json{{"match", {{"type", "login"}}},
                                             {"actions", json::array({json{{"freeze", true}}})}}})}};
  fs::create_directories(dir_ / "ca");
  TestGateProcess gate(drovane::testing::gate_options(script, "127.0.0.1", (dir_ / "ca").string()));
  start({{"DROVANE_GATE_CA", gate.ca_pem()}, {"DROVANE_BOOTSTRAP", "127.0.0.1"}, {"DROVANE_NO_UPDATE", "1"}});
  Image img = wait_shot([&](const Image& i) { return i.count_in(c::kPanel, 0, 44, 480, 548) > 60000; }, "panel",
                        [&](const Image& i) { expect_buttons(i, ServiceStatus::NotInstalled); });
  auto fields = run_box(img, c::kRaised, 300, 360, 150, buttons_.y0);
  ASSERT_TRUE(fields);
  click(fields->cx(), fields->y0 + 19);
  type("user01");
  click(fields->cx(), fields->y1 - 19);
  type("pw");
  std::this_thread::sleep_for(1500ms);
  const int idle = x_->count_redraws(win_, 3s);
  ASSERT_GE(idle, 0) << "no DAMAGE extension";
  EXPECT_LE(idle, 2);

  click(buttons_.cx(), buttons_.cy());
  // Busy: the primary button's disabled fill (half over the panel), the
  // spinner beside it, the progress line.
  const Rgb disabled{10, 44, 72};
  img = wait_shot([&](const Image& i) { return near_in(i, disabled.value(), buttons_, 3) > 5000; }, "disabled row");
  save(img, "busy");
  EXPECT_TRUE(gate.wait_for([&](const auto&) { return !gate.events("recv").empty(); }, 30s));
  // Beside a button as wide as the row, the spinner sits in the margin.
  EXPECT_GT(blend_in(img, c::kText, c::kPanel, Box{buttons_.x1 + 1, kSettingsWidth - 1, buttons_.y0, buttons_.y1}), 5u)
      << "spinner";
  EXPECT_GT(blend_in(img, c::kMuted, c::kPanel, Box{24, 456, buttons_.y1 + 10, buttons_.y1 + 34}), 30u)
      << "로그인 확인 중...";
  const int busy = x_->count_redraws(win_, 2s);
  EXPECT_GE(busy, 8) << "about one frame each 50 ms";

  // The deadline passes: the error in red, the row enabled, quiet again.
  img = wait_shot(
      [&](const Image& i) {
        return blend_in(i, c::kRed, c::kPanel, Box{24, 456, buttons_.y1 + 10, 540}) > 30 &&
               i.count_in(c::kAccent, buttons_.x0, buttons_.y0, buttons_.x1, buttons_.y1) > 5000;
      },
      "login timeout");
  save(img, "login-timeout");
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(x_->count_redraws(win_, 3s), 2);
}

// The whole first installation: ID and password typed, "설치 / 적용", the
// e-mailed code (with letters typed among the digits), the install check
// again with the device token, the PC name confirmed with blanks around it,
// the credentials and the property list written, the daemon running and
// registered; then stop and delete from the same window.
TEST_F(SettingsWindow, InstallWithSecondFactorAndPcName) {
  auto rule = [](json match, json send) {
    return json{{"match", std::move(match)}, {"actions", json::array({json{{"send", std::move(send)}}})}};
  };
  const json login_ok = {{"type", "login_ok"},
                         {"user_id", 7},
                         {"display_name", "김철수"},
                         {"seat_count", 2},
                         {"in_use_slots", json::array()}};
  json verified = login_ok;
  verified["device_token"] = "tok-trusted";
  json script = {
      {"rules",
       json::array({rule({{"type", "discover_gate"}}, {{"type", "gate_unavailable"}, {"reason", ""}}),
                    rule({{"type", "login"}, {"device_token", "tok-trusted"}}, login_ok),
                    rule({{"type", "login"}}, {{"type", "login_otp_required"}, {"email_masked", "k***@example.com"}}),
                    rule({{"type", "verify_otp"}, {"code", "123456"}}, verified),
                    rule({{"type", "device_list"}},
                         {{"type", "device_list_result"}, {"devices", json::array()}, {"device_limit", 3}}),
                    rule({{"type", "rename_device"}}, {{"type", "device_renamed"}, {"ok", true}})})},
      {"devices", {{"user_id", 7}}}};
  fs::create_directories(dir_ / "ca");
  TestGateProcess gate(drovane::testing::gate_options(script, "127.0.0.1", (dir_ / "ca").string()));
  auto sent = [&](const std::string& type) {
    std::vector<json> out;
    for (auto& m : gate.received_messages())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  };

  start({{"DROVANE_GATE_CA", gate.ca_pem()},
         {"DROVANE_BOOTSTRAP", "127.0.0.1"},
         {"DROVANE_NO_UPDATE", "1"},
         // The daemon that the launch agent runs is stopped from outside.
         {"ASAN_OPTIONS", "detect_leaks=0"}});
  Image img = wait_shot([&](const Image& i) { return i.count_in(c::kPanel, 0, 44, 480, 548) > 60000; }, "panel",
                        [&](const Image& i) { expect_buttons(i, ServiceStatus::NotInstalled); });
  auto fields = run_box(img, c::kRaised, 300, 360, 150, buttons_.y0);
  ASSERT_TRUE(fields);
  const int id_y = fields->y0 + 19, password_y = fields->y1 - 19;
  ASSERT_GT(password_y - id_y, 40);

  click(fields->cx(), id_y);
  type("user01");
  click(fields->cx(), password_y);
  type("pw-1");
  click(buttons_.cx(), buttons_.cy());

  // The gate asks for the e-mailed code: the code dialog.
  img = wait_shot(
      [&](const Image& i) { return dialog(i).has_value() && i.count_in(c::kAccent, 0, 0, 480, 548) > 0; },
      "code dialog",
      [&](const Image& i) {
        const std::optional<Box> d = dialog(i);
        ASSERT_TRUE(d);
        EXPECT_GE(d->width(), 320);
        EXPECT_NEAR(d->cx(), kSettingsWidth / 2, 2);
        EXPECT_GE(i.count_in(c::kRaised, d->x0, d->y1, d->x1, d->y1 + 100), 5000u) << "dialog background";
        EXPECT_GE(distinct_glyphs(i, Box{d->x0 + 4, d->x1 - 4, d->y1 + 4, d->y1 + 26}, c::kText), 6u)
            << "이메일 인증 코드 입력";
        EXPECT_GT(blend_in(i, c::kMuted, c::kRaised, Box{d->x0, d->x1, d->y1 + 20, d->y1 + 80}), 100u) << "the notes";
        const auto ok = run_box(i, c::kAccent, 110, 125, d->y1);
        ASSERT_TRUE(ok) << "확인";
        EXPECT_NEAR(ok->width(), 120, 2);
        EXPECT_GT(i.count_in(c::kDarkButton, ok->x1 + 9, ok->y0, ok->x1 + 88, ok->y1), 2000u) << "취소";
      });
  save(img, "code-dialog");
  ASSERT_EQ(sent("login").size(), 1u);
  EXPECT_EQ(sent("login")[0],
            (json{{"type", "login"}, {"login_id", "user01"}, {"password", "pw-1"}, {"device_token", ""}}));

  // Letters among the digits never reach the gate; Enter confirms.
  type("12ab3456");
  key("Return");
  ASSERT_TRUE(gate.wait_for([&](const auto&) { return sent("device_list").size() == 1; }, 60s));
  ASSERT_EQ(sent("verify_otp").size(), 1u);
  const json verify = sent("verify_otp")[0];
  const std::string device_id = verify.value("device_id", "");
  EXPECT_EQ(verify, (json{{"type", "verify_otp"},
                          {"login_id", "user01"},
                          {"password", "pw-1"},
                          {"code", "123456"},
                          {"trust_device", true},
                          {"kind", "daemon"},
                          {"device_name", default_pc_name()},
                          {"device_id", device_id}}));
  EXPECT_EQ(device_id.size(), 32u);
  ASSERT_EQ(sent("login").size(), 2u);
  EXPECT_EQ(sent("login")[1].value("device_token", ""), "tok-trusted");

  // The PC-name dialog with the host's name; replaced by one with blanks.
  // It is narrower than the code dialog, whose notes are longer.
  img = wait_shot(
      [&](const Image& i) {
        auto box = dialog(i);
        return box && box->width() < 340 && i.count_in(c::kAccent, box->x0, box->y1, box->x1, box->y1 + 200) > 3000;
      },
      "PC-name dialog");
  const std::optional<Box> d = dialog(img);
  ASSERT_TRUE(d);
  save(img, "pc-name-dialog");
  EXPECT_GE(distinct_glyphs(img, Box{d->x0 + 4, d->x1 - 4, d->y1 + 4, d->y1 + 26}, c::kText), 6u)
      << "이 PC의 이름을 입력하세요";
  EXPECT_FALSE(fs::exists(creds_path())) << "nothing is stored before the name is confirmed";
  EXPECT_FALSE(fs::exists(*agent_plist_path()));
  key("ctrl+a BackSpace");
  type("  Office PC  ");
  const auto ok = run_box(img, c::kAccent, 110, 125, d->y1);
  ASSERT_TRUE(ok);
  click(ok->cx(), ok->cy());

  // Installed: credentials, property list, the daemon registered, the card
  // green.
  auto running = [&](const Image& i) { return i.count_in(c::kRunningCardFill, 24, 100, 456, 220) > 3000; };
  img = wait_shot(running, "running card");
  ASSERT_TRUE(gate.wait_for([&](const auto&) { return !gate.events("device_registered").empty(); }, 90s));
  img = wait_shot(running, "running card", [&](const Image& i) {
    expect_frame(i, ServiceStatus::Running);
    expect_buttons(i, ServiceStatus::Running);
    EXPECT_FALSE(dialog(i));
  });
  save(img, "status-running");
  // The window stores no gate; the daemon may have put in the one its
  // discovery settled on since.
  auto stored = parse_creds(drovane::testing::read_text(creds_path()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->gate == "" || stored->gate == "127.0.0.1") << stored->gate;
  stored->gate = "";
  EXPECT_EQ(*stored, (Creds{"user01", "pw-1", "Office PC", device_id, "", "tok-trusted"}));
  EXPECT_EQ(drovane::testing::read_text(device_id_path()), device_id);
  EXPECT_EQ(drovane::testing::read_text(*agent_plist_path()), agent_plist_text(DROVANE_SERVICE));
  ASSERT_EQ(sent("rename_device").size(), 1u);
  EXPECT_EQ(sent("rename_device")[0].value("alias", ""), "Office PC");
  EXPECT_EQ(sent("device_register").at(0).value("alias", ""), "Office PC");
  EXPECT_EQ(sent("device_register").at(0).value("password", ""), "pw-1");

  // Stop (84 wide after the 260-wide button), then delete.
  click(buttons_.x1 + 9 + 42, buttons_.cy());
  img = wait_shot([&](const Image& i) { return i.count_in(c::kAmber, 36, 120, 60, 200) > 40; }, "stopped card",
                  [&](const Image& i) { expect_buttons(i, ServiceStatus::Installed); });
  save(img, "status-stopped-after-stop");
  EXPECT_TRUE(gate.wait_for([&](const auto&) { return !sent("device_unregister").empty(); }, 60s));
  EXPECT_TRUE(fs::exists(creds_path()));
  click(buttons_.x1 + 9 + 84 + 8 + 36, buttons_.cy());
  img = wait_shot([&](const Image& i) { return i.count_in(c::kMuted, 36, 120, 60, 200) > 40; }, "not-installed card",
                  [&](const Image& i) { expect_buttons(i, ServiceStatus::NotInstalled); });
  EXPECT_FALSE(fs::exists(creds_path()));
  EXPECT_FALSE(fs::exists(*agent_plist_path()));
  EXPECT_TRUE(fs::exists(device_id_path()));
  click(kSettingsWidth - 8 - 15, 22);
  EXPECT_EQ(app_.wait_exit(60s), 0) << app_.read_stderr();
}

}  // namespace

namespace {

// The two ways the window cannot open: no window system at all (a message,
// exit code 1), and a window system without GL (both device tries logged,
// then the fatal stop whose text the panic hook writes to the service log).
TEST_F(SettingsWindow, NoWindowSystemOrNoGpu) {
  app_ = drovane::testing::spawn_process({DROVANE_SERVICE}, {{"TMPDIR", (dir_ / "tmp").string()}},
                                         {"DISPLAY", "WAYLAND_DISPLAY"}, dir_ / "no-display");
  EXPECT_EQ(app_.wait_exit(60s), 1);
  EXPECT_NE(app_.read_stderr().find("\nDrovane 설정 — 오류: 창 시스템 초기화 실패: X11: "), std::string::npos)
      << app_.read_stderr();
  EXPECT_NE(service_log().find("[config_gui] EventLoop 생성 실패: "), std::string::npos) << service_log();

  app_ = drovane::testing::spawn_process(
      {(fs::path(DROVANE_SOURCE_DIR) / "tests/tools/with-xvfb").string(), DROVANE_SERVICE},
      {{"TMPDIR", (dir_ / "tmp").string()}, {"XVFB_ARGS", "-extension GLX"}}, {}, dir_ / "no-glx");
  EXPECT_EQ(app_.wait_exit(60s), 101) << app_.read_stderr();
  const std::string log = service_log();
  for (const char* line :
       {"[config_gui] OpenGL GL device 생성 실패(fallback=false)",
        "[config_gui] OpenGL GL device 생성 실패(fallback=true)", "[config_gui] 모든 백엔드 device 생성 실패 — 종료",
        "그래픽 장치를 초기화할 수 없습니다(GPU 가속/드라이버 필요)"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace

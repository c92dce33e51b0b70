// The unattended road end to end: the settings actions (played by the
// settings driver) sign in at the test gate and install the launch agent
// from an installed bundle; drovane-launchctl starts the real daemon, which
// registers; the test agent asks the gate for a session on that device; the
// daemon starts the real Drovane app in self-remote mode through
// drovane-open; the agent decodes the screen and ends the session, whose end
// reaches the gate; removing the service ends the daemon.
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"
#include "e2e_picture.h"

using drovane::testing::ChildProcess;
using drovane::testing::read_text;
using drovane::testing::spawn_process;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
using drovane::testing::XDriver;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace drovane::testing::e2e;

namespace {

const std::string kKey = "730418";

json send(json msg) { return {{"send", std::move(msg)}}; }
json rule(const char* type, json actions) { return {{"match", {{"type", type}}}, {"actions", std::move(actions)}}; }

// Links (or copies) a built program into the installation.
void install_file(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class UnattendedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(DROVANE_BINARY_DIR) / "e2e-tests" / info->name();
    fs::remove_all(dir_);
    for (const char* d : {"app-tmp", "agent-tmp", "home"}) fs::create_directories(dir_ / d);

    // The installed bundles, side by side, in a folder whose name the
    // property list has to escape.
    const fs::path apps = dir_ / "R&D Apps";
    service_ = apps / "Drovane Service.app/Contents/MacOS/drovane-service";
    install_file(DROVANE_SERVICE, service_);
    install_file(DROVANE_OPEN, service_.parent_path() / "drovane-open");
    install_file(DROVANE_LAUNCHCTL, service_.parent_path() / "drovane-launchctl");
    install_file(DROVANE_APP, apps / "Drovane.app/Contents/MacOS/Drovane");
    std::ofstream(apps / "Drovane.app/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>kr.co.quillbex.drovane</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>Drovane</string>\n</dict>\n</plist>\n";

    TestGateProcess::Options o;
    o.port = 9443;
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
    o.script = {
        {"rules",
         json::array({rule("discover_gate", {send({{"type", "gate_unavailable"}, {"reason", ""}})}),
                      rule("login", {send({{"type", "login_ok"},
                                           {"user_id", 7},
                                           {"display_name", "테스트"},
                                           {"seat_count", 2},
                                           {"in_use_slots", json::array()},
                                           {"device_token", "tok-e2e"}})}),
                      rule("device_list",
                           {send({{"type", "device_list_result"}, {"devices", json::array()}, {"device_limit", 3}})}),
                      rule("rename_device", {send({{"type", "device_renamed"}, {"ok", true}})})})},
        {"devices", {{"user_id", 7}}},
        {"rendezvous", {{"resume", "e2e"}}}};
    gate_ = std::make_unique<TestGateProcess>(o);

    x_ = std::make_unique<XDriver>();
    x_->move_pointer(5, 5);
    paint_quadrants(*x_);
  }

  void TearDown() override {
    agent_.kill_now();
    // Whatever happened, no supervisor or daemon outlives the test.
    auto d = driver({"delete"});
    d.wait_exit(60s);
    gate_.reset();
  }

  // What the daemon, and through it the app, inherit from the installer.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_ / "home").string()},   {"TMPDIR", (dir_ / "app-tmp").string()},
            {"DROVANE_BOOTSTRAP", "127.0.0.1"},   {"DROVANE_SETTINGS_PASSWORD", "demo-pw"},
            {"DROVANE_GATE_CA", gate_->ca_pem()}, {"DROVANE_NO_UPDATE", "1"},
            {"DROVANE_DEBUG_LOG", "1"},           {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  ChildProcess driver(std::vector<std::string> args) {
    args.insert(args.begin(), DROVANE_SETTINGS_DRIVER);
    args.insert(args.begin() + 2, {"--service", service_.string()});
    return spawn_process(args, env(), {"XDG_RUNTIME_DIR", "DROVANE_GUI_PREVIEW", "DROVANE_TARGET_APP"},
                         dir_ / ("driver-" + args[1] + std::to_string(++driver_runs_)));
  }

  std::vector<json> sent_of(const std::string& type) const {
    std::vector<json> out;
    for (auto& m : gate_->received_messages())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  bool gate_got(const std::string& type, size_t n = 1, std::chrono::milliseconds limit = 120s) const {
    return gate_->wait_for([&](const auto&) { return sent_of(type).size() >= n; }, limit);
  }

  bool agent_said(const std::string& what, std::chrono::milliseconds t = 180s) {
    return wait_until([&] { return agent_.read_stdout().find(what) != std::string::npos; }, t, 50ms);
  }
  std::string agent_out() const { return "agent said:\n" + agent_.read_stdout() + agent_.read_stderr(); }
  std::string service_log() const { return read_text(dir_ / "home/Library/Logs/Drovane/drovane-service.log"); }

  fs::path dir_, service_;
  std::unique_ptr<TestGateProcess> gate_;
  std::unique_ptr<XDriver> x_;
  ChildProcess agent_;
  int driver_runs_ = 0;
};

}  // namespace

TEST_F(UnattendedE2E, InstalledServiceOpensASessionForTheAgent) {
  // The settings window's install flow: account check, PC name, install.
  auto install = driver({"install", "--login", "demo", "--pc-name", "E2E PC"});
  ASSERT_EQ(install.wait_exit(180s), std::optional<int>(0)) << install.read_stdout() << install.read_stderr();
  EXPECT_EQ(install.read_stdout(), "ACCOUNT-CHECKED E2E PC\nINFO 서비스 등록·시작 중...\nINSTALLED\n");
  const fs::path plist = dir_ / "home/Library/LaunchAgents/kr.co.quillbex.drovane.agent.plist";
  EXPECT_NE(read_text(plist).find("<string>" +
                                  (dir_ / "R&amp;D Apps/Drovane Service.app/Contents/MacOS/drovane-service").string() +
                                  "</string>"),
            std::string::npos)
      << read_text(plist);

  // The daemon registers this PC with what was installed.
  ASSERT_TRUE(gate_got("device_register")) << service_log();
  const json reg = sent_of("device_register")[0];
  EXPECT_EQ(reg.at("login_id"), "demo");
  EXPECT_EQ(reg.at("password"), "demo-pw");
  EXPECT_EQ(reg.at("alias"), "E2E PC");
  const std::string device_id = reg.at("device_id");
  EXPECT_EQ(read_text(dir_ / "home/Library/Application Support/Drovane/service/device_id.txt"), device_id);
  auto status = driver({"status"});
  ASSERT_EQ(status.wait_exit(60s), std::optional<int>(0));
  EXPECT_EQ(status.read_stdout(), "SERVICE-STATUS 1\n");

  // The agent asks for a session on this PC.
  const fs::path png = dir_ / "screen.png";
  agent_ = spawn_process(
      {DROVANE_AGENT, "--gate", "127.0.0.1:9443", "--key", kKey, "--device", device_id, "--timeout", "240", "--frames",
       "3", "--png", png.string(), "--chat", "원격 대기 PC에 접속했습니다", "--end", "--hold", "5"},
      {{"TMPDIR", (dir_ / "agent-tmp").string()},
       {"DROVANE_GATE_CA", gate_->ca_pem()},
       {"ASAN_OPTIONS", "detect_leaks=0"}},
      {}, dir_ / "agent");
  ASSERT_TRUE(agent_said("DEVICE-READY " + kKey)) << agent_out() << service_log();
  ASSERT_TRUE(agent_said("VIDEO-DONE")) << agent_out();
  ASSERT_TRUE(agent_said("CHAT-ACK")) << agent_out();
  ASSERT_TRUE(agent_said("END-SENT")) << agent_out();
  EXPECT_EQ(agent_.wait_exit(60s), std::optional<int>(0)) << agent_out();
  ASSERT_TRUE(agent_said("PNG ")) << agent_out();
  auto pic = read_png(png);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, kScreenW);
  ASSERT_EQ(pic->height, kScreenH);
  const int points[4][2] = {{100, 100}, {kScreenW - 100, 100}, {100, kScreenH - 100}, {kScreenW - 100, kScreenH - 100}};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(pic->at(points[i][0], points[i][1]), kQuadrant[i])) << "quadrant " << i;

  // The app was started through the bundle's opener with the self-remote
  // command line, said it was ready, and the session's end reached the gate.
  EXPECT_EQ(sent_of("target_ready"), (std::vector<json>{{{"type", "target_ready"}, {"key", kKey}}}));
  ASSERT_TRUE(gate_got("device_session_ended")) << service_log();
  EXPECT_EQ(sent_of("device_session_ended")[0], (json{{"type", "device_session_ended"}, {"key", kKey}}));
  const std::string log = service_log();
  const std::string opener = (service_.parent_path() / "drovane-open").string();
  const std::string app = (dir_ / "R&D Apps/Drovane.app").string();
  EXPECT_NE(
      log.find(
          "[daemon] target 실행(채널 1, webrtc=false): \"" + opener +
          "\" \"-W\" \"-n\" \"--env\" \"DROVANE_DEBUG_LOG=1\" \"" + app +
          "\" \"--args\" \"--server\" \"127.0.0.1\" \"--signal-port\" \"9443\" \"--stun-port\" \"9444\" \"--key\" \"" +
          kKey + "\" \"--self-remote\"\n"),
      std::string::npos)
      << log;
  EXPECT_TRUE(wait_until(
      [&] {
        return std::regex_search(
            service_log(),
            std::regex("target pid=\\d+ 종료\\(exit status: 0\\) → DeviceSessionEnded\\(" + kKey + "\\)"));
      },
      60s))
      << service_log();
  const std::string app_log = read_text(dir_ / "app-tmp/drovane-debug.log");
  EXPECT_NE(app_log.find("[main] 연결됨"), std::string::npos) << app_log;

  // Removing the service ends the daemon, which unregisters the PC.
  auto removed = driver({"delete"});
  ASSERT_EQ(removed.wait_exit(120s), std::optional<int>(0)) << removed.read_stdout() << removed.read_stderr();
  EXPECT_EQ(removed.read_stdout(), "INFO 서비스를 제거하고 저장된 자격을 삭제했습니다.\nSERVICE-STATUS 0\n");
  EXPECT_TRUE(gate_got("device_unregister"));
  EXPECT_FALSE(fs::exists(plist));
}

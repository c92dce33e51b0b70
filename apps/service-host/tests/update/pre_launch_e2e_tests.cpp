// The quick update before a launch, in the real daemon: installed in
// /Applications of a private root (tests/tools/in-app-root) with its package
// receipt, registered with the test gate, told to launch the target app while
// the update server holds a new service host. The bundles are swapped before
// the launch, the session runs, and once the app has quit the daemon
// unregisters and ends with exit code 75.
#include <csignal>
#include <fstream>
#include <map>

#include "daemon_gate_fixture.h"
#include "drovane/updater/bundle.h"
#include "fixtures/update_fixtures.h"
#include "installed_root.h"

using namespace drovane::service;
using namespace drovane::service::daemon_test;
namespace up = drovane::updater::testing;
using namespace drovane::service::installed_root;
using drovane::testing::ChildProcess;
using drovane::testing::spawn_process;

namespace {

// The service host's bundle ships the launcher beside the program.
void add_opener(const fs::path& service_bundle) {
  fs::copy_file(DROVANE_OPEN, service_bundle / "Contents/MacOS/drovane-open", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(drovane::updater::write_bundle_seal(service_bundle, drovane::updater::kCodeSigningTeam).has_value());
}

class PreLaunchUpdate : public DaemonGate {
 protected:
  void SetUp() override {
    DaemonGate::SetUp();
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
    installed_root::clear();
  }
};

}  // namespace

TEST_F(PreLaunchUpdate, ASwapBeforeTheSessionEndsTheDaemonWith75AfterIt) {
  // Installed by the package: the service host with its launcher, and the
  // target app (the recording stand-in) beside it.
  const std::string app_bytes = up::read_text(DROVANE_FAKE_APP);
  up::make_bundle(kApps, "Drovane Service.app", "drovane-service", up::read_text(DROVANE_SERVICE));
  add_opener(kServiceApp);
  up::make_bundle(kApps, "Drovane.app", "Drovane", app_bytes);
  installed_root::write_receipt();

  // The release: the same target app, a new service host.
  up::TempDir root("root");
  const up::CliSigner& signer = up::test_signer();
  up::ReleaseSpec spec;
  spec.version = "2.0.0";
  spec.target_exe = app_bytes;
  spec.service_exe = "service host 2.0.0";
  spec.tamper = [](const fs::path& apps) { add_opener(apps / "Drovane Service.app"); };
  up::publish_release(root.path(), signer, spec);
  up::UpdateServer server({root.path()});

  ASSERT_TRUE(save_creds(kCreds).has_value());
  const std::string key = "330021";
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules",
        json::array({kDiscoverHere,
                     rule(type_is("device_register"),
                          {registered(),
                           send({{"type", "device_launch"}, {"key", key}, {"slot_no", 1}, {"webrtc", false}})})})}});
  fs::create_directories(dir_ / "app-records");
  std::map<std::string, std::string> env{{"HOME", (dir_ / "home").string()},
                                         {"DROVANE_BOOTSTRAP", "127.0.0.1"},
                                         {"DROVANE_GATE_CA", (dir_ / "ca/ca.pem").string()},
                                         {"DROVANE_FAKE_APP_DIR", (dir_ / "app-records").string()},
                                         {"DROVANE_UPDATE_BASE", server.url()},
                                         {"DROVANE_UPDATE_KEY", signer.key_hex()},
                                         {"ASAN_OPTIONS", "detect_leaks=0"}};
  ChildProcess d = spawn_process({kServiceExe.string(), "--start"}, env,
                                 {"DROVANE_NO_UPDATE", "DROVANE_TARGET_APP", "DROVANE_DEBUG_LOG", "ALL_PROXY",
                                  "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"},
                                 dir_ / "daemon");

  // The app starts after the swap, from the bundle in /Applications.
  const fs::path record = dir_ / "app-records" / (key + ".json");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 120s)) << service_log() << d.read_stderr();
  const std::string log = service_log();
  const auto swapped = log.find("[update] 접속 직전 교체(");
  ASSERT_NE(swapped, std::string::npos) << log;
  EXPECT_NE(log.find("ms, 설정 앱 바뀜=true)\n", swapped), std::string::npos) << log;
  EXPECT_LT(swapped, log.find("[daemon] target 실행("));
  EXPECT_EQ(up::read_text(kServiceExe), "service host 2.0.0");
  EXPECT_EQ(json::parse(drovane::testing::read_text(record)).at("argv").at(0),
            (kApps / "Drovane.app/Contents/MacOS/Drovane").string());

  // During the session the daemon keeps running.
  EXPECT_FALSE(d.wait_exit(1500ms).has_value());
  EXPECT_TRUE(sent_of(g, "device_unregister").empty());

  // The app quits: the session's end is reported, then the daemon restarts.
  std::ofstream(dir_ / "app-records" / (key + ".release")) << "";
  const auto code = d.wait_exit(120s);
  ASSERT_TRUE(code.has_value()) << service_log();
  EXPECT_EQ(*code, 75) << service_log() << d.read_stderr();
  EXPECT_TRUE(gate_got(g, "device_session_ended", 5s));
  EXPECT_TRUE(gate_got(g, "device_unregister", 5s));
  const std::string end = service_log();
  const auto relaunch = end.find("[update] 연결 종료 → 새 설정 앱으로 다시 뜸\n");
  ASSERT_NE(relaunch, std::string::npos) << end;
  EXPECT_LT(end.find("→ DeviceSessionEnded(" + key + ")"), relaunch);
  EXPECT_TRUE(end.ends_with("[daemon] 업데이트로 실행 파일이 바뀜 → 다시 뜨도록 종료(코드 75)\n")) << end;
}

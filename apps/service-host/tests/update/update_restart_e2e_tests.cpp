// "drovane-service --update-now" while the daemon runs under its launch agent
// (drovane-launchctl keeping the job itself): the real program installed in
// /Applications of a private root (tests/tools/in-app-root), registered with
// the test gate (its own network namespace). The update replaces the service
// host and restarts the daemon: the old one ends by itself, the new one
// registers.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "agent/launch_agent.h"
#include "daemon_gate_fixture.h"
#include "drovane/updater/bundle.h"
#include "drovane/updater/command.h"
#include "fixtures/update_fixtures.h"
#include "installed_root.h"

using namespace drovane::service;
using namespace drovane::service::daemon_test;
namespace up = drovane::updater::testing;
using namespace drovane::service::installed_root;

namespace {

// A program of the bundle that runs one of the build's programs.
std::string runs(const std::string& program) { return "#!/bin/sh\nexec '" + program + "' \"$@\"\n"; }

// The service host's bundle ships drovane-launchctl beside the program.
void add_launchctl(const fs::path& service_bundle) {
  up::write_file(service_bundle / "Contents/MacOS/drovane-launchctl", runs(DROVANE_LAUNCHCTL), 0755);
  ASSERT_TRUE(drovane::updater::write_bundle_seal(service_bundle, drovane::updater::kCodeSigningTeam).has_value());
}

class UpdateRestart : public DaemonGate {
 protected:
  void SetUp() override {
    DaemonGate::SetUp();
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
    installed_root::clear();
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                          "DROVANE_UPDATE_BASE", "XDG_RUNTIME_DIR"})
      unsetenv(v);
  }
  void TearDown() override {
    // The job's supervisor ends the daemon it keeps, then itself.
    if (loaded_) (void)launchctl({"bootout", agent_service_target()});
    DaemonGate::TearDown();
  }

  drovane::updater::CapturedRun launchctl(std::vector<std::string> args) {
    auto r = drovane::updater::run_captured({DROVANE_LAUNCHCTL, std::move(args)});
    EXPECT_TRUE(r.has_value());
    return r ? *r : drovane::updater::CapturedRun{};
  }

  bool loaded_ = false;
};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}

}  // namespace

TEST_F(UpdateRestart, UpdateNowRestartsTheRunningDaemonWhichEndsByItself) {
  // Installed by the package: the program with drovane-launchctl, and the
  // target app beside it.
  up::make_bundle(kApps, "Drovane Service.app", "drovane-service", up::read_text(DROVANE_SERVICE));
  add_launchctl(kServiceApp);
  up::make_bundle(kApps, "Drovane.app", "Drovane", "target v1");
  installed_root::write_receipt();

  // Registered at the gate by the daemon the launch agent started. The
  // daemon, its supervisor and the programs after it take this environment.
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto& g = start_gate("127.0.0.1",
                       {{"rules", json::array({kDiscoverHere, rule(type_is("device_register"), {registered()})})}});
  const fs::path plist = *agent_plist_path();
  up::write_file(plist, agent_plist_text(kServiceExe));
  const auto boot = launchctl({"bootstrap", gui_domain(), plist.string()});
  ASSERT_TRUE(drovane::updater::exited_with(boot.wait_status, 0)) << boot.err;
  loaded_ = true;
  ASSERT_TRUE(gate_got(g, "device_register", 60s)) << service_log();
  std::this_thread::sleep_for(300ms);  // registered, in the session's wait

  // The release: the same target app, a new service host (which runs the
  // build's program, so that it can register too).
  up::TempDir root("root");
  const up::CliSigner& signer = up::test_signer();
  up::ReleaseSpec spec;
  spec.version = "2.0.0";
  spec.target_exe = "target v1";
  spec.service_exe = runs(DROVANE_SERVICE);
  spec.tamper = [](const fs::path& apps) { add_launchctl(apps / "Drovane Service.app"); };
  up::publish_release(root.path(), signer, spec);
  up::UpdateServer server({root.path()});
  setenv("DROVANE_UPDATE_KEY", signer.key_hex().c_str(), 1);

  const auto t0 = std::chrono::steady_clock::now();
  auto run = drovane::updater::run_captured({kServiceExe.string(), {"--update-now", server.url()}});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(drovane::updater::exited_with(run->wait_status, 0)) << run->err;
  EXPECT_EQ(run->out, "2.0.0 교체 완료 — 데몬을 새 버전으로 다시 띄움\n") << run->err;
  // Not held until the supervisor kills the old daemon (20 s).
  EXPECT_LT(took, 10s);

  // The old daemon unregistered and ended as after any stop; the new one
  // registered.
  EXPECT_TRUE(gate_got(g, "device_unregister", 10s));
  ASSERT_TRUE(g.wait_for([&](const std::vector<json>&) { return sent_of(g, "device_register").size() >= 2; }, 60s))
      << service_log();
  const std::string log = service_log();
  EXPECT_NE(log.find("[daemon] 종료 신호 수신 → 등록 해제 후 종료\n[daemon] 등록 루프 종료\n[daemon] 데몬 종료\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("등록 해제를 마치지 못하고 종료"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "[daemon] 데몬 시작 pid="), 2) << log;
  const auto print = launchctl({"print", agent_service_target()});
  EXPECT_NE(print.out.find("\tlast exit = exit status: 0\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\truns = 2\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\tstate = running\n"), std::string::npos) << print.out;
}

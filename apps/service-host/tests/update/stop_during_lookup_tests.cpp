// A daemon stopped while it waits for a gate's name to resolve: the name
// server (this test, on loopback) takes the query and never answers. The
// daemon ends within the signal task's grace, not when the lookup gives up.
// Needs a mount namespace of its own for /etc/resolv.conf (the private root
// of tests/tools/in-app-root) and a network namespace.
#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "daemon_gate_fixture.h"
#include "drovane/testing/name_server.h"
#include "drovane/testing/wait.h"

using namespace drovane::service;
using namespace drovane::service::daemon_test;
using drovane::testing::spawn_process;

namespace {

class StopDuringLookup : public DaemonGate {
 protected:
  void SetUp() override {
    DaemonGate::SetUp();
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
    const fs::path conf = dir_ / "resolv.conf";
    drovane::testing::write_text(conf, "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
    ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    DaemonGate::TearDown();
  }
  bool mounted_ = false;
};

}  // namespace

TEST_F(StopDuringLookup, TheDaemonEndsWithoutWaitingForTheNameServer) {
  using drovane::testing::TestNameServer;
  TestNameServer dns({{"gate-unresolved.drovane.example", TestNameServer::kNever}});
  ASSERT_TRUE(save_creds(kCreds).has_value());
  trust_ca_only();
  auto d = spawn_process({DROVANE_SERVICE, "--start"},
                         {{"HOME", (dir_ / "home").string()},
                          {"DROVANE_BOOTSTRAP", "gate-unresolved.drovane.example"},
                          {"DROVANE_NO_UPDATE", "1"},
                          {"DROVANE_GATE_CA", (dir_ / "ca/ca.pem").string()}},
                         {"DROVANE_TARGET_APP", "DROVANE_DEBUG_LOG"}, dir_ / "daemon");
  // Discovery asks for the gate's address: the resolver would wait 30 s for
  // it, the daemon up to the gate connection's 3 s.
  ASSERT_TRUE(drovane::testing::wait_until([&] { return dns.queries() > 0; }, 60s, 5ms))
      << service_log() << d.read_stderr();
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(d.pid, SIGTERM);
  const auto code = d.wait_exit(10s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code.has_value()) << service_log() << d.read_stderr();
  EXPECT_EQ(*code, 0);
  // The grace for the loop (0.8 s), with a margin for a loaded machine.
  EXPECT_LT(took, 2s);
  const std::string log = service_log();
  EXPECT_TRUE(
      log.ends_with("[daemon] 종료 신호 수신 → 등록 해제 후 종료\n[daemon] 등록 해제를 마치지 못하고 종료\n"
                    "[daemon] 데몬 종료\n"))
      << log;
}

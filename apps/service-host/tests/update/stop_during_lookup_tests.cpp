// The real daemon and the name servers of the test's own (/etc/resolv.conf
// of the private root of tests/tools/in-app-root, name servers on loopback of
// the test's network namespace):
// - stopped while it waits for a gate's name that is never answered, it ends
//   within the signal task's grace, not when the lookup gives up;
// - with its bootstrap gate named by a name only the second name server
//   answers, the first never answering (a stale entry of a VPN or a DHCP
//   lease), it waits for the name and registers.
#include <csignal>

#include "daemon_gate_fixture.h"
#include "drovane/testing/name_server.h"
#include "drovane/testing/wait.h"

using namespace drovane::service;
using namespace drovane::service::daemon_test;
using drovane::testing::ResolverConf;
using drovane::testing::SilentNameServer;
using drovane::testing::spawn_process;
using drovane::testing::TestNameServer;

namespace {

class StopDuringLookup : public DaemonGate {
 protected:
  void SetUp() override {
    DaemonGate::SetUp();
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
  }

  drovane::testing::ChildProcess start_daemon(const std::string& bootstrap) {
    return spawn_process({DROVANE_SERVICE, "--start"},
                         {{"HOME", (dir_ / "home").string()},
                          {"DROVANE_BOOTSTRAP", bootstrap},
                          {"DROVANE_NO_UPDATE", "1"},
                          {"DROVANE_GATE_CA", (dir_ / "ca/ca.pem").string()}},
                         {"DROVANE_TARGET_APP", "DROVANE_DEBUG_LOG"}, dir_ / "daemon");
  }
};

using BehindASilentNameServer = StopDuringLookup;

}  // namespace

TEST_F(StopDuringLookup, TheDaemonEndsWithoutWaitingForTheNameServer) {
  TestNameServer dns({{"gate-unresolved.drovane.example", TestNameServer::kNever}});
  ResolverConf conf("nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
  ASSERT_TRUE(save_creds(kCreds).has_value());
  trust_ca_only();
  auto d = start_daemon("gate-unresolved.drovane.example");
  // Discovery asks for the gate's address: the resolver would wait 30 s for
  // it, and the daemon as long as the resolver may take.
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

// The silent server's 4 s pass before each lookup of the gate's name (the
// discovery's and the registration's) is answered: longer than the 3 s of the
// gate connection's TCP connect, which start only once the name is known.
TEST_F(BehindASilentNameServer, TheDaemonRegistersWithItsBootstrapGate) {
  const std::string name = "gate-named.drovane.example";
  TestNameServer dns({{name, std::chrono::milliseconds{0}}});
  SilentNameServer silent;
  ResolverConf conf(ResolverConf::silent_first(4, 1));
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto o = drovane::testing::gate_options(
      {{"rules", json::array({kDiscoverHere, rule(type_is("device_register"), {registered()})})}}, "127.0.0.1",
      (dir_ / "ca").string());
  o.cert_names = name;
  gates_.push_back(std::make_unique<TestGateProcess>(o));
  const TestGateProcess& gate = *gates_.back();
  drovane::testing::trust_gate_ca(gate.ca_pem());

  auto d = start_daemon(name);
  ASSERT_TRUE(gate_got(gate, "discover_gate", 60s)) << service_log() << d.read_stderr();
  ASSERT_TRUE(gate_got(gate, "device_register", 60s)) << service_log() << d.read_stderr();
  EXPECT_GT(silent.queries(), 0u);
  const auto registers = sent_of(gate, "device_register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].value("login_id", ""), kCreds.login_id);
  ::kill(d.pid, SIGTERM);
  ASSERT_TRUE(d.wait_exit(10s).has_value()) << service_log();
  const std::string log = service_log();
  EXPECT_NE(log.find("[daemon] 등록 시도 user01 alias=거실 맥 → wss://" + name + ":9443\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("이름 풀이"), std::string::npos) << log;
  EXPECT_EQ(log.find("등록 실패"), std::string::npos) << log;
}

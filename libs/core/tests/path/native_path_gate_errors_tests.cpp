// Establishment failures and fallbacks against the test gate on free ports
// (no fixed port, so no namespace needed).
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/native_path.h"
#include "drovane/testing/coro_run.h"
#include "drovane/testing/files.h"
#include "drovane/testing/test_gate_process.h"

using namespace drovane::core;
using drovane::testing::TestGateProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sent as the psk field of every scripted peer message; 64 characters of 'a'.
const std::string kPsk(64, 'a');

// Each test gets a fresh work directory; a test may call start_gate more than once, and each call
// replaces the gate held here.
struct GateErrors : ::testing::Test {
  fs::path tmp = TestGateProcess::make_work_dir();
  std::unique_ptr<TestGateProcess> gate;

  // Passing extra replaces the default list entirely, so a caller adding STUN options must repeat
  // "--stun-port 0". Overwriting DROVANE_GATE_CA points the code under test at the newest gate's
  // CA, and TMPDIR sends its reports, such as drovane_path.txt, into tmp, where the tests read
  // them.
  void start_gate(nlohmann::json script, std::vector<std::string> extra = {"--stun-port", "0"}) {
    TestGateProcess::Options o;
    o.script = std::move(script);
    o.extra_args = std::move(extra);
    gate = std::make_unique<TestGateProcess>(o);
    setenv("DROVANE_GATE_CA", gate->ca_pem().c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  // The gate is stopped before its work directory is removed.
  void TearDown() override {
    unsetenv("TMPDIR");
    gate.reset();
    fs::remove_all(tmp);
  }
  std::string stun_addr() const { return fmt::format("127.0.0.1:{}", gate->ready().value("stun_port", 0)); }

  // Runs one whole establishment to completion on a fresh io_context, as a client with key
  // "123456" and self_remote false, against the current gate.
  std::expected<EstablishedPath, CoreError> establish(std::string stun, std::string relay = "127.0.0.1:9") {
    boost::asio::io_context io;
    return drovane::testing::run_coro(
        io, establish_native_path(fmt::format("wss://127.0.0.1:{}", gate->port()), std::move(stun), std::move(relay),
                                  "123456", PathRole::Client, false));
  }

  // Builds a gate script with one rule: on a join message, answer with a peer message carrying
  // these candidates and kPsk.
  static nlohmann::json peer_on_join(nlohmann::json candidates) {
    return {{"rules",
             {{{"match", {{"type", "join"}}},
               {"actions", {{{"send", {{"type", "peer"}, {"candidates", candidates}, {"psk", kPsk}}}}}}}}}};
  }
};

using drovane::testing::read_text;

}  // namespace

// Peer addresses must be a literal address with a port: a host name in public_addr and a
// local_addr without a port are both refused as signaling errors.
TEST_F(GateErrors, UnparsablePeerAddressesAreSignalingErrors) {
  struct Case {
    nlohmann::json candidates;
    const char* text;
  };
  const Case cases[] = {
      {{{"public_addr", "gate1.drovane.example:1"}, {"local_addr", "127.0.0.1:5"}}, "bad peer public addr"},
      {{{"public_addr", "127.0.0.1:5"}, {"local_addr", "127.0.0.1"}}, "bad peer local addr"},
  };
  for (const auto& c : cases) {
    start_gate(peer_on_join(c.candidates));
    auto r = establish(stun_addr());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CoreErrorKind::Signaling);
    EXPECT_EQ(r.error().text, c.text);
    // Stops this case's gate before the next start_gate starts another; without this, the old gate
    // would still run while the new one starts.
    gate.reset();
  }
}

// The gate's error reason "use_webrtc" comes back as a BrowserAgentKey error.
TEST_F(GateErrors, GateErrorsPassThroughUnchanged) {
  start_gate(
      {{"rules",
        {{{"match", {{"type", "join"}}}, {"actions", {{{"send", {{"type", "error"}, {"reason", "use_webrtc"}}}}}}}}}});
  auto r = establish(stun_addr());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CoreErrorKind::BrowserAgentKey);
}

TEST_F(GateErrors, StunErrorAnswerMakesThePublicCandidateTheLocalOne) {
  // The STUN service answers with a Binding error; the join still goes out,
  // with the local address as the public one. The peer never answers the
  // punch and the relay address cannot be reached, so the call ends in the
  // relay handshake's time-out; the report shows the fallback.
  start_gate(peer_on_join({{"public_addr", "127.0.0.1:9"}, {"local_addr", "127.0.0.1:9"}}),
             {"--stun-port", "0", "--stun-mode", "error"});
  // The relay address is one the call cannot reach, so the result is the relay handshake's
  // time-out.
  auto r = establish(stun_addr(), "127.0.0.1:9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_core_error(r.error()), "crypto: relay handshake timeout");
  // The join must be the last message the gate received.
  auto joins = gate->received_messages();
  ASSERT_FALSE(joins.empty());
  auto join = joins.back();
  ASSERT_EQ(join.value("type", ""), "join");
  // STUN gave no public address, so the join's public candidate equals its local one.
  EXPECT_EQ(join["candidates"]["public_addr"], join["candidates"]["local_addr"]);
  std::string report = read_text(tmp / "drovane_path.txt");
  EXPECT_NE(report.find("same_public_ip=true → LOCAL-ONLY PUNCH\n"), std::string::npos) << report;
  EXPECT_NE(report.find("RELAY 폴백 → 원인: hole punch failed: no response after "), std::string::npos) << report;
}

TEST_F(GateErrors, UnresolvableRelayAfterAFailedPunch) {
  start_gate(peer_on_join({{"public_addr", "127.0.0.1:9"}, {"local_addr", "127.0.0.1:9"}}));
  // "relay-without-port" has no port, so the relay address cannot be resolved once the punch
  // fails. Only the start of the text is checked, because the cause goes on with the attempt
  // details.
  auto r = establish(stun_addr(), "relay-without-port");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Punch);
  EXPECT_TRUE(
      r.error().text.starts_with("punch 실패 후 릴레이 주소 해석 실패: relay-without-port (원인: hole punch "
                                 "failed: no response after "))
      << r.error().text;
}

// The STUN probe of a new connection with names behind a name server that
// never answers (a stale entry first in the resolver's configuration), the
// test's own name server after it: the lookups run off the probe's strand,
// which goes on serving, for as long as the resolver may take; a name
// answered late is used and its server gets its 500 ms from its request; an
// answered name is not looked up again; the ICE agent gets the address that
// answered. The program runs with a name server of its own
// (tests/tools/with-name-server 127.0.0.53), which this file plays, and puts
// its resolver configuration in place in its own mount namespace.
#include <chrono>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "drovane/testing/debug_folder.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/name_server.h"
#include "drovane/testing/strand_ticks.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/webrtc_test_rig.h"
#include "drovane/transport/udp_util.h"
#include "drovane/webrtc/ice_config.h"
#include "drovane/webrtc/peer.h"
#include "webrtc_offerer.h"

using namespace drovane;
using namespace drovane::webrtc;
using namespace std::chrono_literals;
using drovane::testing::ResolverConf;
using drovane::testing::SilentNameServer;
using drovane::testing::TestNameServer;
using Clock = std::chrono::steady_clock;
using drovane::testing::run_beside_ticks;
using drovane::testing::whole_ms;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new drovane::testing::DebugFolder);

// The probe on a strand of the worker's kind of runtime (the peer's, in a new
// connection), beside ticks on that strand.
auto probe(const WebRtcIceConfig& ice) {
  return run_beside_ticks(
      [servers = stack_ice_servers(ice).stun_servers] { return first_answering_stun_server(servers, kStunProbeWait); });
}

std::string state_log() { return drovane::testing::DebugFolder::file("drovane_webrtc_state.log"); }

}  // namespace

// Behind a server silent for 1 s: a name never answered is given up when the
// resolver gives up (2 s) and its server skipped; a name answered 300 ms
// after the test's server is asked is used, and that server's answer counts.
// Held to 500 ms with its lookup, the probe would skip both.
TEST(StunProbe, ALateNameDelaysItsServerAndIsUsed) {
  TestNameServer names({{"never.drovane.example", TestNameServer::kNever}, {"late.drovane.example", 300ms}});
  SilentNameServer silent;
  ResolverConf conf(ResolverConf::silent_first(1, 1));
  const auto limit = transport::name_lookup_limit();
  drovane::testing::TestGateProcess gate({.extra_args = {"--stun-port", "0", "--stun-nat-host", "127.0.0.7"}});
  const std::string port = std::to_string(gate.ready().at("stun_port").get<int>());
  WebRtcIceConfig ice;
  ice.urls = {"stun:never.drovane.example:" + port, "stun:late.drovane.example:" + port};

  const auto first = probe(ice);
  ASSERT_TRUE(first.value);
  EXPECT_EQ(first.value->url, ice.urls[1]);
  // The ICE agent gets the address that answered, not the name again.
  EXPECT_EQ(first.value->uri, "stun://127.0.0.1:" + port);
  EXPECT_GE(first.took, 3200ms) << whole_ms(first.took) << " ms";
  EXPECT_LT(first.took, 2 * limit) << whole_ms(first.took) << " ms";
  EXPECT_LT(first.longest_gap_ms, 400) << "the strand stood still";
  const std::string log = state_log();
  EXPECT_NE(log.find("STUN 서버 응답 없음: " + ice.urls[0] +
                     " (이름 풀이: Host not found (non-authoritative), try again later)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("STUN 서버: " + ice.urls[1] + " (응답 127.0.0.7:"), std::string::npos) << log;

  // The answered name is not looked up again (the next connection of the
  // session); the one never answered is.
  const auto asked = names.queries();
  const auto asked_silent = silent.queries();
  WebRtcIceConfig answered_only;
  answered_only.urls = {ice.urls[1]};
  const auto again = probe(answered_only);
  ASSERT_TRUE(again.value);
  EXPECT_EQ(again.value->uri, "stun://127.0.0.1:" + port);
  EXPECT_EQ(names.queries(), asked);
  EXPECT_EQ(silent.queries(), asked_silent);
}

// The browser road's answer gets the server-reflexive candidate of a STUN
// server whose name only the second name server answers, and the name is
// asked for once: A and AAAA of the probe's lookup, none by the ICE agent.
TEST(StunProbe, TheAnswerGetsTheReflexiveCandidateOfAServerNamedBehindASilentOne) {
  TestNameServer names({{"stun-answer.drovane.example", 0ms}});
  SilentNameServer silent;
  ResolverConf conf(ResolverConf::silent_first(1, 1));
  drovane::testing::TestGateProcess gate({.extra_args = {"--stun-port", "0", "--stun-nat-host", "127.0.0.7"}});
  WebRtcIceConfig ice;
  ice.urls = {"stun:stun-answer.drovane.example:" + std::to_string(gate.ready().at("stun_port").get<int>())};

  drovane::testing::Recorder rec;
  drovane::testing::MultiThreadRuntime rt;
  auto peer = WebRtcPeer::create(rt.executor(), ice, rec.callbacks(), {});
  testpeers::WebRtcOfferer agent;
  const std::string offer = agent.create_offer();
  auto pc = rt.block_on([peer]() -> boost::asio::awaitable<std::expected<PeerConnectionHandle, std::string>> {
    co_return co_await create_peer_connection(peer, 1);
  });
  ASSERT_TRUE(pc) << pc.error();
  const auto answer =
      rt.block_on([pc = *pc, offer]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        co_return co_await pc->accept_offer(offer);
      });
  (*pc)->close();
  EXPECT_TRUE(wait_for_closed_pipelines(30s));
  rt.shutdown();

  ASSERT_TRUE(answer) << answer.error() << "\n" << state_log();
  std::istringstream lines(*answer);
  std::string reflexive;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" typ srflx") != std::string::npos) reflexive = line;
  ASSERT_FALSE(reflexive.empty()) << *answer;
  EXPECT_NE(reflexive.find(" 127.0.0.7 "), std::string::npos) << reflexive;
  EXPECT_EQ(names.queries(), 2u);
  EXPECT_GT(silent.queries(), 0u);
}

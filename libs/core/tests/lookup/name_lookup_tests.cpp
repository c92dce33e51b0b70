// Host names behind a name server that never answers (a stale entry first in
// the resolver's configuration, as a VPN or a DHCP lease leaves one), with the
// test's own name server after it: the gate connection, the STUN exchange and
// the relay fallback wait for the name as long as the resolver may take, use
// a name answered late, end with the resolver's own error for a name never
// answered, and give their own step its whole time once the name is known;
// the strand they run on goes on serving meanwhile. The program runs in a
// mount namespace of its own (tests/tools/with-name-server), where each test
// puts its resolver configuration in place (drovane::testing::ResolverConf):
// short time-outs keep the tests short, each still longer than the step that
// follows the lookup, so that a lookup counted in that step would fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/native_path.h"
#include "drovane/testing/gate_setup.h"
#include "drovane/testing/name_server.h"
#include "drovane/testing/peer_process.h"
#include "drovane/testing/strand_ticks.h"
#include "drovane/testing/wait.h"
#include "drovane/transport/udp_util.h"

using namespace drovane::core;
using drovane::testing::ResolverConf;
using drovane::testing::SilentNameServer;
using drovane::testing::TestGateProcess;
using drovane::testing::TestNameServer;
using drovane::transport::name_lookup_limit;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using drovane::testing::run_beside_ticks;
using drovane::testing::whole_ms;

namespace {

// A UDP port on loopback that takes datagrams and never answers.
struct SilentUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SilentUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SilentUdp() { ::close(fd); }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The first datagram waiting, if any.
  std::string take() const {
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
};

constexpr auto kNever = TestNameServer::kNever;
// A gap between two ticks that shows the strand held by a lookup: the
// shortest lookup here takes 4 s; a busy machine may delay a tick by less.
constexpr std::int64_t kStoodStillMs = 700;

// The resolver's text for a name whose servers never answered.
const std::string kGaveUp = "Host not found (non-authoritative), try again later";

// A silent server whose 4 s pass before the test's own is asked (its own
// turn is 4 s too, one attempt): longer than the 3 s of the gate's TCP
// connect and of the STUN exchange. Nothing answered: 8 s.
std::string silent_first_for_three_seconds() { return ResolverConf::silent_first(4, 1); }

}  // namespace

// The opening of a gate connection: the lookup takes what the resolver takes
// and the first address's 3 s connect start once the name is known. A name
// answered late connects; one never answered ends with the resolver's own
// error when it gives up; one that does not exist with its "not found".
TEST(GateConnectionLookup, TheConnectTimeStartsOnceTheNameIsKnown) {
  TestNameServer names({{"gate-silent.drovane.example", kNever}, {"gate-slow.drovane.example", 1000ms}});
  SilentNameServer silent;
  ResolverConf conf(silent_first_for_three_seconds());
  const auto limit = name_lookup_limit();
  auto opt = drovane::testing::gate_options(nlohmann::json::object());
  opt.port = 0;
  opt.cert_names = "gate-slow.drovane.example";
  TestGateProcess gate(opt);
  drovane::testing::trust_gate_ca(gate.ca_pem());
  // Read the trust store now, as start-up does, not on the task's strand.
  prepare_gate_tls();

  struct Case {
    std::string host;
    std::string error;  // empty: connects
    Clock::duration at_least;
  };
  const Case cases[] = {
      {"gate-slow.drovane.example", "", 4900ms},
      {"gate-silent.drovane.example", "ws connect: gate-silent.drovane.example: " + kGaveUp, 7900ms},
      {"gate-none.drovane.example", "ws connect: gate-none.drovane.example: Host not found (authoritative)", 3900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string url = fmt::format("wss://{}:{}", c.host, gate.port());
    auto r = run_beside_ticks([url]() -> asio::awaitable<std::expected<void, CoreError>> {
      std::string u = url;
      auto conn = co_await connect_gate_socket(std::move(u));
      if (!conn) co_return std::unexpected(conn.error());
      co_return std::expected<void, CoreError>{};
    });
    if (c.error.empty()) {
      EXPECT_TRUE(r.value.has_value()) << r.value.error().text;
    } else {
      ASSERT_FALSE(r.value.has_value());
      EXPECT_EQ(r.value.error().kind, CoreErrorKind::Signaling);
      EXPECT_EQ(r.value.error().text, c.error);
    }
    EXPECT_GE(r.took, c.at_least) << whole_ms(r.took) << " ms";
    EXPECT_LT(r.took, limit + 2s) << whole_ms(r.took) << " ms";
    EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  }
  EXPECT_GT(silent.queries(), 0u);
}

// A resolver that is still waiting when the bound has passed (over TCP glibc
// waits for a server that took the query without any time of its own): the
// opening ends with the lookup's time-out.
TEST(GateConnectionLookup, ALookupPastTheResolversTimeEndsWithTheTimeOut) {
  prepare_gate_tls();
  SilentNameServer silent;
  ResolverConf conf("nameserver " + std::string(SilentNameServer::kAddress) +
                    "\nsearch a.example\noptions timeout:1 attempts:1 use-vc\n");
  const auto limit = name_lookup_limit();
  auto r = run_beside_ticks([]() -> asio::awaitable<std::expected<void, CoreError>> {
    std::string url = "wss://gate-tcp.drovane.example:9443";
    auto conn = co_await connect_gate_socket(std::move(url));
    if (!conn) co_return std::unexpected(conn.error());
    co_return std::expected<void, CoreError>{};
  });
  ASSERT_FALSE(r.value.has_value());
  EXPECT_EQ(r.value.error().kind, CoreErrorKind::Signaling);
  EXPECT_EQ(r.value.error().text, "ws connect: gate-tcp.drovane.example: 이름 풀이 시간 초과");
  EXPECT_GE(r.took, limit - 50ms) << whole_ms(r.took) << " ms";
  EXPECT_LT(r.took, limit + 2s) << whole_ms(r.took) << " ms";
  EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
}

// Candidate gathering: the STUN server's name is looked up once, for as long
// as the resolver takes, and the exchange's 3 s start with the request; a
// failure leaves the local candidate as the public one.
TEST(StunLookup, TheExchangeTimeStartsOnceTheNameIsKnown) {
  TestNameServer names({{"stun-silent.drovane.example", kNever},
                        {"stun-slow-mute.drovane.example", 1000ms},
                        {"stun-slow.drovane.example", 1000ms}});
  SilentNameServer silent;
  ResolverConf conf(silent_first_for_three_seconds());
  const auto limit = name_lookup_limit();
  TestGateProcess gate({.extra_args = {"--stun-port", "0", "--stun-nat-host", "127.0.0.7"}});
  const int stun_port = gate.ready().at("stun_port").get<int>();
  SilentUdp mute;

  struct Case {
    std::string stun_addr;
    bool answered;  // the public candidate comes from the STUN server
    Clock::duration at_least, below;
  };
  const Case cases[] = {
      // The name after 5 s, then the server's answer.
      {fmt::format("stun-slow.drovane.example:{}", stun_port), true, 4900ms, limit},
      // The name after 5 s, then 3 s of a server that never answers.
      {fmt::format("stun-slow-mute.drovane.example:{}", mute.port()), false, 7900ms, limit + 3s},
      // The resolver gives up after 8 s; no exchange.
      {"stun-silent.drovane.example:3478", false, 7900ms, limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stun_addr);
    using Pair = std::pair<udp::endpoint, udp::endpoint>;  // public, local
    auto r = run_beside_ticks([addr = c.stun_addr]() -> asio::awaitable<std::expected<Pair, std::string>> {
      udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::any(), 0));
      std::string stun_addr = addr;
      auto got = co_await drovane::transport::gather_candidates(sock, std::move(stun_addr));
      if (!got) co_return std::unexpected(got.error().message());
      co_return Pair{got->public_ep, got->local_ep};
    });
    ASSERT_TRUE(r.value.has_value()) << r.value.error();
    const auto& [pub, local] = *r.value;
    if (c.answered) {
      EXPECT_EQ(pub.address().to_string(), "127.0.0.7");
      EXPECT_EQ(pub.port(), local.port());
    } else {
      EXPECT_EQ(pub, local);
    }
    EXPECT_GE(r.took, c.at_least) << whole_ms(r.took) << " ms";
    EXPECT_LT(r.took, c.below) << whole_ms(r.took) << " ms";
    EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  }
  EXPECT_GE(names.queries(), 3u);
  // The mute server was asked: the exchange went out once its name was known.
  EXPECT_FALSE(mute.take().empty());
}

// The relay fallback behind two silent servers (6 s, then 4 s: the test's
// own is asked after 10 s, the relay handshake's own time). A name never
// answered ends it as an unresolvable relay once the resolver gives up
// (after 6 + 4 + 8 s); one answered half a second after it is asked leaves
// the wait for a relay that never answers its whole 10 s.
std::string two_silent_servers_first() {
  return "nameserver 127.0.0.54\nnameserver 127.0.0.55\nnameserver 127.0.0.53\noptions timeout:6 attempts:1\n";
}

TEST(RelayLookup, TheHandshakeTimeStartsOnceTheRelaysNameIsKnown) {
  TestNameServer names({{"relay-silent.drovane.example", kNever}, {"relay-slow.drovane.example", 500ms}});
  SilentNameServer silent_1("127.0.0.54"), silent_2("127.0.0.55");
  ResolverConf conf(two_silent_servers_first());
  const auto limit = name_lookup_limit();
  SilentUdp relay;

  struct Case {
    std::string relay_addr;
    CoreErrorKind kind;
    std::string text;
    Clock::duration at_least, below;
  };
  const Case cases[] = {
      {"relay-silent.drovane.example:9445", CoreErrorKind::Punch,
       "punch 실패 후 릴레이 주소 해석 실패: relay-silent.drovane.example:9445 (원인: hole punch failed: x)", 17900ms,
       limit},
      {fmt::format("relay-slow.drovane.example:{}", relay.port()), CoreErrorKind::Crypto, "relay handshake timeout",
       20400ms, limit + 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_addr);
    auto r = run_beside_ticks([addr = c.relay_addr]() -> asio::awaitable<std::expected<EstablishedPath, CoreError>> {
      udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      std::string relay_addr = addr;
      // Named values only: g++ 12 may destroy a temporary inside a co_await
      // expression twice.
      std::string cause = "hole punch failed: x";
      std::string key = "123456";
      std::string resume;
      SessionPsk psk{};
      co_return co_await finish_relay_path(std::move(sock), std::move(relay_addr), std::move(cause), psk,
                                           PathRole::Client, std::move(key), std::move(resume));
    });
    ASSERT_FALSE(r.value.has_value());
    EXPECT_EQ(r.value.error().kind, c.kind);
    EXPECT_EQ(r.value.error().text, c.text);
    EXPECT_GE(r.took, c.at_least) << whole_ms(r.took) << " ms";
    EXPECT_LT(r.took, c.below) << whole_ms(r.took) << " ms";
    EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  }
  // The resolved relay was asked: its registration (the bare header) came.
  EXPECT_EQ(relay.take(), "123456");
  EXPECT_GT(silent_1.queries(), 0u);
  EXPECT_GT(silent_2.queries(), 0u);
}

// The whole relay path behind the two silent servers: the target's side
// looks the relay up by name (answered after 10 s), the agent's side, given
// the relay's address, starts once the name server has been asked; both
// meet through the test gate's relay.
TEST(RelayLookup, ARelayNamedBehindSilentServersCarriesThePath) {
  TestNameServer names({{"relay.drovane.example", 0ms}});
  SilentNameServer silent_1("127.0.0.54"), silent_2("127.0.0.55");
  ResolverConf conf(two_silent_servers_first());
  drovane::testing::PeerProcess relay_proc{{drovane::testing::python3(),
                                            drovane::testing::peers_dir() + "/gate/relay.py", "--host", "127.0.0.1",
                                            "--port", "0"}};
  const auto ready = relay_proc.wait_for_line("relay ready ", 30s);
  ASSERT_TRUE(ready) << "relay did not start";
  const std::string relay_addr = ready->substr(std::string_view("relay ready ").size());
  const std::string port = relay_addr.substr(relay_addr.rfind(':') + 1);

  SessionPsk psk{};
  psk.bytes.fill(9);
  // The agent's side on a runtime of its own.
  std::optional<std::expected<EstablishedPath, CoreError>> agent;
  std::thread agent_thread([&] {
    asio::io_context io;
    agent = drovane::testing::run_coro(io, [&]() -> asio::awaitable<std::expected<EstablishedPath, CoreError>> {
      udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      while (names.queries() == 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      std::string addr = relay_addr;
      std::string cause = "hole punch failed: agent";
      std::string key = "482913";
      std::string resume;
      co_return co_await finish_relay_path(std::move(sock), std::move(addr), std::move(cause), psk, PathRole::Host,
                                           std::move(key), std::move(resume));
    }());
  });
  auto target = run_beside_ticks([&]() -> asio::awaitable<std::expected<EstablishedPath, CoreError>> {
    udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::any(), 0));
    std::string addr = "relay.drovane.example:" + port;
    std::string cause = "hole punch failed: target";
    std::string key = "482913";
    std::string resume = "r1";
    co_return co_await finish_relay_path(std::move(sock), std::move(addr), std::move(cause), psk, PathRole::Client,
                                         std::move(key), std::move(resume));
  });
  agent_thread.join();
  ASSERT_TRUE(target.value.has_value()) << target.value.error().text;
  ASSERT_TRUE(agent && agent->has_value()) << (agent ? agent->error().text : "no result");
  EXPECT_TRUE(target.value->relayed);
  EXPECT_EQ(target.value->path, "relay");
  EXPECT_GE(target.took, 9900ms) << whole_ms(target.took) << " ms";
  EXPECT_LT(target.longest_gap_ms, kStoodStillMs) << "the strand stood still";
}

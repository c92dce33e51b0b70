// Host names that the name server answers late or never: the gate connection,
// the STUN exchange and the relay fallback end within their own time, with
// their own error or fallback, and the strand they run on goes on serving
// meanwhile. The program runs with a name server of its own
// (tests/tools/with-name-server 127.0.0.53), which drovane::testing::
// TestNameServer plays; the resolver itself would wait 30 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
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
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/name_server.h"
#include "drovane/testing/wait.h"

using namespace drovane::core;
using drovane::testing::TestGateProcess;
using drovane::testing::TestNameServer;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
struct Timed {
  T value;
  Clock::duration took;
  std::int64_t longest_gap_ms;  // between two ticks on the task's strand
};

std::int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Runs the coroutine `make()` gives on a strand of the session worker's kind
// of runtime, beside a tick every 10 ms on that same strand: a task that held
// its strand while a lookup waits shows as a long gap between two ticks.
template <class F>
auto beside_ticks(F make) {
  using T = typename decltype(make())::value_type;
  std::atomic<bool> ticking{true};
  std::atomic<int> ticks{0};
  std::atomic<std::int64_t> longest_gap_ms{0};
  drovane::testing::MultiThreadRuntime rt;
  const auto strand = asio::make_strand(rt.io());
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = Clock::now();
        while (ticking) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
          const auto now = Clock::now();
          if (ms(now - last) > longest_gap_ms) longest_gap_ms = ms(now - last);
          last = now;
          ++ticks;
        }
      },
      asio::detached);
  EXPECT_TRUE(drovane::testing::wait_until([&] { return ticks > 0; }, 10s, 5ms));
  const auto t0 = Clock::now();
  T value = asio::co_spawn(strand, make(), asio::use_future).get();
  const auto took = Clock::now() - t0;
  ticking = false;
  rt.shutdown();
  return Timed<T>{std::move(value), took, longest_gap_ms.load()};
}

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
// shortest lookup here takes 1 s; a busy machine may delay a tick by less.
constexpr std::int64_t kStoodStillMs = 700;

}  // namespace

// The opening of a gate connection: the lookup counts in the first address's
// 3 s connect time; a name that does not exist fails at once as before, and
// one answered late but within that time still connects.
TEST(GateConnectionLookup, TheLookupEndsWithinTheConnectTime) {
  TestNameServer names({{"gate-silent.drovane.example", kNever}, {"gate-slow.drovane.example", 1000ms}});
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
    Clock::duration at_least, below;
  };
  const Case cases[] = {
      {"gate-silent.drovane.example", "ws connect: gate-silent.drovane.example: 이름 풀이 시간 초과", 2900ms, 4500ms},
      {"gate-none.drovane.example", "ws connect: gate-none.drovane.example: Host not found (authoritative)", 0ms,
       2000ms},
      {"gate-slow.drovane.example", "", 1000ms, 4500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string url = fmt::format("wss://{}:{}", c.host, gate.port());
    auto r = beside_ticks([url]() -> asio::awaitable<std::expected<void, CoreError>> {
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
    EXPECT_GE(r.took, c.at_least) << ms(r.took) << " ms";
    EXPECT_LT(r.took, c.below) << ms(r.took) << " ms";
    EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  }
}

// Candidate gathering: the STUN server's name is looked up once, inside the
// exchange's 3 s; whatever the name server does, gathering ends within that
// time, and a failure leaves the local candidate as the public one.
TEST(StunLookup, GatheringEndsWithinTheStunTime) {
  TestNameServer names({{"stun-silent.drovane.example", kNever},
                        {"stun-slow-mute.drovane.example", 2000ms},
                        {"stun-slow.drovane.example", 1000ms}});
  TestGateProcess gate({.extra_args = {"--stun-port", "0", "--stun-nat-host", "127.0.0.7"}});
  const int stun_port = gate.ready().at("stun_port").get<int>();
  SilentUdp mute;

  struct Case {
    std::string stun_addr;
    bool answered;  // the public candidate comes from the STUN server
    Clock::duration at_least, below;
  };
  const Case cases[] = {
      // Without the bound, the resolver's own 30 s.
      {"stun-silent.drovane.example:3478", false, 2900ms, 4500ms},
      // 2 s of lookup leave 1 s to a server that never answers, not 3 s.
      {fmt::format("stun-slow-mute.drovane.example:{}", mute.port()), false, 2900ms, 4500ms},
      {fmt::format("stun-slow.drovane.example:{}", stun_port), true, 1000ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stun_addr);
    using Pair = std::pair<udp::endpoint, udp::endpoint>;  // public, local
    auto r = beside_ticks([addr = c.stun_addr]() -> asio::awaitable<std::expected<Pair, std::string>> {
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
    EXPECT_GE(r.took, c.at_least) << ms(r.took) << " ms";
    EXPECT_LT(r.took, c.below) << ms(r.took) << " ms";
    EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  }
  EXPECT_GE(names.queries(), 3u);
}

// The relay fallback: the relay's name counts in the relay handshake's 10 s.
// A name never answered ends it as an unresolvable relay; one answered after
// 4 s leaves the wait for a relay that never answers the other 6 s.
TEST(RelayLookup, TheRelayStepEndsWithinItsTime) {
  TestNameServer names({{"relay-silent.drovane.example", kNever}, {"relay-slow.drovane.example", 4000ms}});
  SilentUdp relay;

  struct Case {
    std::string relay_addr;
    CoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"relay-silent.drovane.example:9445", CoreErrorKind::Punch,
       "punch 실패 후 릴레이 주소 해석 실패: relay-silent.drovane.example:9445 (원인: hole punch failed: x)"},
      {fmt::format("relay-slow.drovane.example:{}", relay.port()), CoreErrorKind::Crypto, "relay handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_addr);
    auto r = beside_ticks([addr = c.relay_addr]() -> asio::awaitable<std::expected<EstablishedPath, CoreError>> {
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
    EXPECT_GE(r.took, 9900ms) << ms(r.took) << " ms";
    // Waiting for the relay after a lookup of its own would take 14 s.
    EXPECT_LT(r.took, 12s) << ms(r.took) << " ms";
    EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  }
  // The resolved relay was asked: its registration (the bare header) came.
  EXPECT_EQ(relay.take(), "123456");
}

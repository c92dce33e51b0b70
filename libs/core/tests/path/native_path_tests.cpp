/*
 * Tests for the native-path layer. It checks the direct-handshake magic helpers, the text of path
 * reports and match lines, and the loopback handshake receive and resend loops. It also runs full
 * Client/Host path setups over direct and relay routes, some through a lossy proxy. `run_pair`
 * runs both handshake coroutines on one `io_context` until each has a result. The established
 * paths are then checked field by field, or passed on to Noise, a native road or `KcpEnd` to show
 * traffic flows.
 */
#include <fcntl.h>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/native_path.h"
#include "drovane/core/native_road.h"
#include "drovane/testing/coro_run.h"
#include "drovane/testing/peer_process.h"
#include "drovane/testing/regex.h"
#include "drovane/testpeers/lossy_proxy.h"
#include "kcp_harness.h"

using namespace drovane::core;
using drovane::testing::KcpEnd;
using drovane::testing::run_coro;
using drovane::transport::format_addr;
using drovane::transport::PunchOutcome;
using drovane::transport::SteadyClock;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(std::span<const uint8_t> d) { return std::string(d.begin(), d.end()); }
udp::endpoint lo0() { return udp::endpoint(asio::ip::address_v4::loopback(), 0); }
udp::endpoint ep(std::string_view s) { return *drovane::transport::parse_socket_addr(s); }

SessionPsk psk_of(uint8_t seed) {
  SessionPsk p;
  // Each byte is `seed + i * 7`, wrapping at 256, so seed 1 starts 1, 8, 15 and seed 2 starts 2,
  // 9, 16. Two different seeds differ in every byte, which the mismatched-key test relies on.
  for (size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = uint8_t(seed + i * 7);
  return p;
}

// Runs Client and Host side by side on one runtime.
struct Pair {
  std::optional<std::expected<EstablishedPath, CoreError>> client, host;
};
// Host is spawned before client, and `run_one` turns the loop one handler at a time until both
// optionals are filled. If the context runs out of work first, the unfinished side stays empty,
// which is why every caller asserts the optional before using it.
Pair run_pair(asio::io_context& io, asio::awaitable<std::expected<EstablishedPath, CoreError>> client,
              asio::awaitable<std::expected<EstablishedPath, CoreError>> host) {
  Pair p;
  asio::co_spawn(io, std::move(host), [&](std::exception_ptr, std::expected<EstablishedPath, CoreError> r) {
    p.host.emplace(std::move(r));
  });
  asio::co_spawn(io, std::move(client), [&](std::exception_ptr, std::expected<EstablishedPath, CoreError> r) {
    p.client.emplace(std::move(r));
  });
  // A context that ran out of work earlier in the same test stays stopped until restarted, and
  // `run_one` would then return 0 at once.
  io.restart();
  while ((!p.client || !p.host) && io.run_one()) {
  }
  return p;
}

// Checks that the descriptor handed back in an `EstablishedPath` has `O_NONBLOCK` cleared.
bool is_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

}  // namespace

// The builder puts "DRVNE-HS" in front of the message. The stripper rejects anything shorter than
// that 8-byte magic and returns an empty message for the bare magic. It also rejects a 2049-byte
// datagram.
TEST(DirectHandshakeDatagrams, MagicHelpers) {
  EXPECT_EQ(text(build_direct_handshake(bytes("abc"))), "DRVNE-HSabc");
  auto d = bytes("DRVNE-HSpayload");
  auto s = strip_handshake_magic(d, 8);
  ASSERT_TRUE(s);
  EXPECT_EQ(text(*s), "payload");
  EXPECT_FALSE(strip_handshake_magic(bytes("DRVNE-H"), 8));
  EXPECT_TRUE(strip_handshake_magic(bytes("DRVNE-HS"), 8)->empty());
  EXPECT_FALSE(strip_handshake_magic(Bytes(2049, 'x'), 8));
  EXPECT_EQ(role_text(PathRole::Client), "Client");
  EXPECT_EQ(role_text(PathRole::Host), "Host");
}

TEST(PathReportText, ReportAndMatchLines) {
  PathReport r;
  r.key = "123456";
  r.my_public = ep("198.51.100.7:40001");
  r.my_local = ep("192.168.0.5:40001");
  r.peer_public = ep("198.51.100.7:50002");
  r.peer_local = ep("192.168.0.9:50002");
  r.same_public = same_public_ip(r.my_public, r.peer_public);
  r.stun_to_punch_ms = 42;
  r.punch_start_ts = unix_time_text(std::chrono::system_clock::time_point{} + 1767366245067ms);
  r.self_remote = true;
  EXPECT_EQ(format_path_report(r),
            "--- try 1 ---\nrole=Client\nkey=123456\nmy_public=198.51.100.7:40001\nmy_local=192.168.0.5:40001\n"
            "peer_public=198.51.100.7:50002\npeer_local=192.168.0.9:50002\nsame_public_ip=true → LOCAL-ONLY PUNCH\n"
            "stun_to_punch_ms=42\npunch_start_ts=1767366245.067\n");
  // The real self-remote value is written.
  EXPECT_EQ(format_match_lines(r),
            "[match] build=v1.0.2 (2026-11-30 12:58:37 UTC) key=123456 role=Client self_remote=true "
            "내공인=198.51.100.7:40001 내로컬=192.168.0.5:40001 상대공인=198.51.100.7:50002 "
            "상대로컬=192.168.0.9:50002 stun→punch=42ms (try 1)\n [fire] 즉시발사 stun→fire=42ms\n");
  r.same_public = false;
  EXPECT_NE(format_path_report(r).find("same_public_ip=false → PUNCH\n"), std::string::npos);
  // Milliseconds are zero-padded to three digits after the seconds, so 5 s + 7 ms prints as
  // "5.007".
  EXPECT_EQ(unix_time_text(std::chrono::system_clock::time_point{} + 5s + 7ms), "5.007");
}

// Ports never matter, and addresses are not normalized: IPv4 and IPv6 loopback differ, and a
// v4-mapped IPv6 address is not equal to the plain IPv4 one.
TEST(PathReportText, SamePublicIpComparesAddressesOnly) {
  EXPECT_TRUE(same_public_ip(ep("203.0.113.1:1"), ep("203.0.113.1:2")));
  EXPECT_FALSE(same_public_ip(ep("203.0.113.1:1"), ep("203.0.113.2:1")));
  EXPECT_FALSE(same_public_ip(ep("127.0.0.1:1"), ep("[::1]:1")));
  EXPECT_FALSE(same_public_ip(ep("[::ffff:127.0.0.1]:1"), ep("127.0.0.1:1")));
  EXPECT_TRUE(same_public_ip(ep("[::1]:1"), ep("[::1]:9")));
}

namespace {
// Three loopback sockets on ephemeral ports share one context. `stranger` exists to send
// well-formed datagrams from an address the code under test must ignore.
struct HandshakeFixture : ::testing::Test {
  asio::io_context io;
  udp::socket me{io, lo0()};
  udp::socket peer{io, lo0()};
  udp::socket stranger{io, lo0()};
  std::vector<std::string> peer_got;

  // The detached reader records every datagram the peer gets, so a test can count resends after
  // its main coroutine has finished.
  void peer_collects() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          std::array<uint8_t, 2048> buf;
          for (;;) {
            // The deadline is recomputed on each pass, so the reader only quits after 20 s with
            // nothing arriving, or on a socket error.
            auto r = co_await drovane::transport::recv_from_until(peer, buf, SteadyClock::now() + 20s);
            if (r.timed_out || r.ec) co_return;
            peer_got.emplace_back(buf.begin(), buf.begin() + r.size);
          }
        },
        asio::detached);
  }
};
}  // namespace

TEST_F(HandshakeFixture, ReadsOnlyFromTheConfirmedPeer) {
  // All four datagrams are queued in the socket before the receive starts. Three must be skipped:
  // a valid handshake from the wrong sender, the truncated magic, and a non-handshake probe. The
  // first well-formed one from the peer then comes back with the magic stripped.
  auto to_me = me.local_endpoint();
  drovane::transport::send_datagram(stranger, "DRVNE-HSfrom-stranger", to_me);
  drovane::transport::send_datagram(peer, "DRVNE-H", to_me);
  drovane::transport::send_datagram(peer, "DRVNE-PROBE", to_me);
  drovane::transport::send_datagram(peer, "DRVNE-HSmessage-1", to_me);
  auto r = run_coro(io, recv_direct_handshake(me, std::nullopt, peer.local_endpoint()));
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(text(*r), "message-1");
}

TEST_F(HandshakeFixture, TimesOutWithoutAHandshakeAndResendsEvery300ms) {
  peer_collects();
  auto t0 = SteadyClock::now();
  // A non-handshake datagram from the right peer does not end the wait.
  drovane::transport::send_datagram(peer, "DRVNE-PUNCH", me.local_endpoint());
  // With a 1150 ms limit and a 300 ms period, resends fall at 300, 600 and 900 ms. The next one,
  // at 1200 ms, would be past the deadline, hence exactly three.
  auto r = run_coro(io, recv_direct_handshake(me, HandshakeResend{bytes("DRVNE-HSm1"), peer.local_endpoint()},
                                              peer.local_endpoint(), 1150ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(SteadyClock::now() - t0, 1150ms);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Crypto);
  EXPECT_EQ(fmt_core_error(r.error()), "crypto: handshake recv timeout");
  // The collector still has copies to read after `run_coro` returns; running 100 ms more lets it
  // drain them before counting.
  io.restart();
  io.run_for(100ms);
  // At 300, 600 and 900 ms; nothing at the start.
  EXPECT_EQ(peer_got, (std::vector<std::string>(3, "DRVNE-HSm1")));
}

TEST_F(HandshakeFixture, SendWithRetrySendsThreeTimes) {
  peer_collects();
  auto t0 = SteadyClock::now();
  auto ec = run_coro(io, send_handshake_with_retry(me, bytes("DRVNE-HSm2"), peer.local_endpoint()));
  EXPECT_FALSE(ec);
  // Three copies taking at least 30 ms shows they are spaced out rather than sent back to back.
  EXPECT_GE(SteadyClock::now() - t0, 30ms);
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(peer_got, (std::vector<std::string>(3, "DRVNE-HSm2")));
}

TEST(DirectPath, ClientAndHostAgreeAndTheRepeatedMessageIsAnswered) {
  asio::io_context io;
  udp::socket a(io, lo0()), b(io, lo0());
  auto a_addr = a.local_endpoint(), b_addr = b.local_endpoint();
  // Only the client gets a resume token and each side a different path label. The asserts show
  // both come straight through into the `EstablishedPath`.
  auto p = run_pair(
      io,
      finish_direct_path(std::move(a), PunchOutcome{b_addr, "local"}, psk_of(1), PathRole::Client, "123456",
                         "resume-token"),
      finish_direct_path(std::move(b), PunchOutcome{a_addr, "public"}, psk_of(1), PathRole::Host, "123456", ""));
  ASSERT_TRUE(p.client && p.client->has_value()) << fmt_core_error(p.client->error());
  ASSERT_TRUE(p.host && p.host->has_value()) << fmt_core_error(p.host->error());
  EstablishedPath& c = **p.client;
  EstablishedPath& h = **p.host;
  EXPECT_EQ(c.key, "123456");
  EXPECT_EQ(c.resume, "resume-token");
  EXPECT_EQ(c.peer_addr, b_addr);
  EXPECT_EQ(c.path, "local");
  EXPECT_FALSE(c.relayed);
  // The path keeps the same socket, still bound to `a_addr`, but switched to blocking mode for the
  // synchronous code after the handshake.
  EXPECT_TRUE(is_blocking(c.socket.fd()));
  EXPECT_EQ(*c.socket.local_endpoint(), a_addr);
  EXPECT_EQ(h.path, "public");

  // Each side opens what the other sealed.
  auto sealed = drovane::transport::seal_chunked(c.noise, bytes("hello agent"));
  ASSERT_TRUE(sealed);
  auto opened = drovane::transport::open_sealed(h.noise, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text(*opened), "hello agent");

  // The host's message 2 copies were all lost: it repeats message 1 and the
  // target answers from its cache with the same message 2.
  ASSERT_FALSE(c.handshake_reply.empty());
  EXPECT_TRUE(h.handshake_reply.empty());
  std::array<uint8_t, 2048> buf;
  udp::endpoint from;
  // Drain what is still in flight: the host's resends and the extra copies of
  // message 2.
  c.socket.set_recv_timeout(100ms);
  h.socket.set_recv_timeout(100ms);
  while (c.socket.recv_from(buf, from)) {
  }
  while (h.socket.recv_from(buf, from)) {
  }
  h.socket.set_recv_timeout(2000ms);
  auto repeat = bytes("DRVNE-HSanything");
  // A datagram with the handshake magic from the confirmed peer address is answered with the
  // cached message 2, and the call returns true.
  EXPECT_TRUE(answer_repeated_handshake(c, c.socket, repeat, b_addr));
  auto n = h.socket.recv_from(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), c.handshake_reply);
  // Not from the peer, or no handshake: not answered.
  EXPECT_FALSE(answer_repeated_handshake(c, c.socket, repeat, ep("127.0.0.1:9")));
  EXPECT_FALSE(answer_repeated_handshake(c, c.socket, bytes("kcp data"), b_addr));
}

// The road opened on a direct path answers the peer's repeated message 1
// from its cache while the session runs; the repeat never reaches the stream.
TEST(OpenRoad, ARunningRoadAnswersARepeatedHandshakeMessage) {
  asio::io_context io;
  udp::socket a(io, lo0()), b(io, lo0());
  auto a_addr = a.local_endpoint(), b_addr = b.local_endpoint();
  auto p = run_pair(
      io, finish_direct_path(std::move(a), PunchOutcome{b_addr, "local"}, psk_of(2), PathRole::Client, "123456", ""),
      finish_direct_path(std::move(b), PunchOutcome{a_addr, "local"}, psk_of(2), PathRole::Host, "123456", ""));
  ASSERT_TRUE(p.client && p.client->has_value()) << fmt_core_error(p.client->error());
  ASSERT_TRUE(p.host && p.host->has_value()) << fmt_core_error(p.host->error());
  EstablishedPath& h = **p.host;
  std::array<uint8_t, 2048> buf;
  udp::endpoint from;
  // Drain the host's leftover handshake traffic first so the reply read below is the one triggered
  // by the repeat.
  h.socket.set_recv_timeout(100ms);
  while (h.socket.recv_from(buf, from)) {
  }
  // Copied before the client path is moved into the road, after which `*p.client` is no longer the
  // owner.
  const Bytes reply = (*p.client)->handshake_reply;
  ASSERT_FALSE(reply.empty());
  auto target = open_native_road(std::make_shared<EstablishedPath>(std::move(**p.client)));
  ASSERT_TRUE(target) << target.error();

  h.socket.set_recv_timeout(2000ms);
  // `send_to` returns an error code, so false means the datagram was sent.
  ASSERT_FALSE(h.socket.send_to(bytes("DRVNE-HSanything"), a_addr));
  bool answered = false;
  // KCP traffic from the running road may arrive before the cached reply, so up to 50 datagrams
  // are read. A receive timeout ends the search early.
  for (int i = 0; i < 50 && !answered; ++i) {
    auto n = h.socket.recv_from(buf, from);
    if (!n) break;
    answered = from == a_addr && Bytes(buf.begin(), buf.begin() + *n) == reply;
  }
  EXPECT_TRUE(answered);

  // The session on top goes on undisturbed.
  auto agent = open_native_road(std::make_shared<EstablishedPath>(std::move(h)));
  ASSERT_TRUE(agent) << agent.error();
  ASSERT_TRUE((*agent)->send(bytes("hello target")));
  Bytes got;
  ASSERT_EQ((*target)->receive(SteadyClock::now() + 30s, got), drovane::transport::ReceiveStatus::Message);
  EXPECT_EQ(text(got), "hello target");
}

// Seeds 1 and 2 give different keys, so the handshake cannot complete. Both sides must end with a
// `Crypto` error instead of hanging, and `run_pair` returning proves neither waits forever.
TEST(DirectPath, DifferentPresharedKeysFailAsCrypto) {
  asio::io_context io;
  udp::socket a(io, lo0()), b(io, lo0());
  auto a_addr = a.local_endpoint(), b_addr = b.local_endpoint();
  auto p = run_pair(
      io, finish_direct_path(std::move(a), PunchOutcome{b_addr, "local"}, psk_of(1), PathRole::Client, "123456", ""),
      finish_direct_path(std::move(b), PunchOutcome{a_addr, "local"}, psk_of(2), PathRole::Host, "123456", ""));
  ASSERT_TRUE(p.client && !p.client->has_value());
  EXPECT_EQ(p.client->error().kind, CoreErrorKind::Crypto);
  ASSERT_TRUE(p.host && !p.host->has_value());
  EXPECT_EQ(p.host->error().kind, CoreErrorKind::Crypto);
}

TEST(RelayPath, UnresolvableRelayIsAPunchError) {
  asio::io_context io;
  udp::socket a(io, lo0());
  // A relay address with no port cannot be resolved. The error is classed as `Punch`, and its text
  // carries both the relay string and the earlier punch failure passed in.
  auto r = run_coro(io, finish_relay_path(std::move(a), "relay-without-port", "hole punch failed: x", psk_of(1),
                                          PathRole::Client, "123456", ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Punch);
  EXPECT_EQ(r.error().text, "punch 실패 후 릴레이 주소 해석 실패: relay-without-port (원인: hole punch failed: x)");
}

namespace {
struct PythonRelay {
  // Port 0 lets the relay script choose its own port; it then prints it after "relay ready ".
  drovane::testing::PeerProcess proc{{drovane::testing::python3(), drovane::testing::peers_dir() + "/gate/relay.py",
                                      "--host", "127.0.0.1", "--port", "0"}};
  std::string addr;
  PythonRelay() {
    // If no ready line shows up within 30 s, `addr` stays empty and the test stops on the assert
    // below.
    auto line = proc.wait_for_line("relay ready ", 30s);
    if (line) addr = line->substr(std::string_view("relay ready ").size());
  }
};
}  // namespace

// Both sides through the test gate's relay, the host's leg through a proxy
// that loses 5% of the datagrams once the handshake is done; then a thousand
// sealed packets each way over KCP.
TEST(RelayPath, ThroughTheTestRelayWithLoss) {
  PythonRelay relay;
  ASSERT_FALSE(relay.addr.empty()) << "relay did not start";
  // A fixed seed makes the proxy's drop pattern repeat from run to run. It forwards to the relay,
  // so the host reaches the relay only through it.
  auto proxy = drovane::testpeers::LossyUdpProxy::start(ep(relay.addr), {.seed = 7});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();

  asio::io_context io;
  // The client socket is bound to the wildcard address, yet the checks below expect the
  // established socket to report 127.0.0.1.
  udp::socket a(io, udp::endpoint(asio::ip::address_v4::any(), 0)), b(io, lo0());
  auto p = run_pair(io,
                    finish_relay_path(std::move(a), relay.addr, "hole punch failed: test", psk_of(3), PathRole::Client,
                                      "482913", "r1"),
                    finish_relay_path(std::move(b), format_addr((*proxy)->client_side_addr()), "test", psk_of(3),
                                      PathRole::Host, "482913", ""));
  ASSERT_TRUE(p.client && p.client->has_value()) << fmt_core_error(p.client->error());
  ASSERT_TRUE(p.host && p.host->has_value()) << fmt_core_error(p.host->error());
  EstablishedPath& c = **p.client;
  EXPECT_TRUE(c.relayed);
  EXPECT_EQ(c.path, "relay");
  EXPECT_EQ(c.resume, "r1");
  EXPECT_EQ(c.peer_addr.address().to_string(), "127.0.0.1");
  EXPECT_TRUE(is_blocking(c.socket.fd()));
  EXPECT_EQ(c.socket.local_endpoint()->address().to_string(), "127.0.0.1");

  (*proxy)->set_drop(0.05);
  KcpEnd target(std::move(**p.client)), agent(std::move(**p.host));
  // `exchange_numbered` returns an empty string when all 1000 packets each way arrived as
  // expected.
  EXPECT_EQ(drovane::testing::exchange_numbered(target, agent, 1000, 120s), "");
  // Confirms the proxy really dropped something; otherwise the loss run would prove nothing.
  EXPECT_GT((*proxy)->to_server_stats().dropped + (*proxy)->to_client_stats().dropped, 0u);
}

// The direct path with a lossy proxy in between: the target punches the
// proxy's client side, the agent its server side.
TEST(DirectPath, PunchHandshakeAndKcpWithLoss) {
  asio::io_context io;
  udp::socket a(io, lo0()), b(io, lo0());
  auto proxy = drovane::testpeers::LossyUdpProxy::start(b.local_endpoint(), {.seed = 11});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  auto c_side = (*proxy)->client_side_addr(), s_side = (*proxy)->server_side_addr();

  // The lambdas capture the sockets and proxy addresses by reference, which holds because
  // `run_pair` runs both to completion within this scope.
  auto client = [&]() -> asio::awaitable<std::expected<EstablishedPath, CoreError>> {
    drovane::transport::PunchLog no_log;
    // Public and local targets are both the proxy's client side, so every punch datagram goes
    // through the proxy on its way to `b`.
    auto punched = co_await drovane::transport::run_punch_attempt(8s, a, c_side, c_side, true, std::move(no_log));
    if (!punched) co_return std::unexpected(CoreError::punch(punched.error().text));
    co_return co_await finish_direct_path(std::move(a), *punched, psk_of(4), PathRole::Client, "111111", "");
  };
  auto host = [&]() -> asio::awaitable<std::expected<EstablishedPath, CoreError>> {
    drovane::transport::PunchLog no_log;
    auto punched = co_await drovane::transport::run_punch_attempt(8s, b, s_side, s_side, true, std::move(no_log));
    if (!punched) co_return std::unexpected(CoreError::punch(punched.error().text));
    co_return co_await finish_direct_path(std::move(b), *punched, psk_of(4), PathRole::Host, "111111", "");
  };
  auto p = run_pair(io, client(), host());
  ASSERT_TRUE(p.client && p.client->has_value()) << fmt_core_error(p.client->error());
  ASSERT_TRUE(p.host && p.host->has_value()) << fmt_core_error(p.host->error());
  // The punch result reports the path as "local", and the peer the client sees is the proxy, not
  // `b` itself.
  EXPECT_EQ((*p.client)->path, "local");
  EXPECT_EQ((*p.client)->peer_addr, c_side);

  (*proxy)->set_drop(0.05);
  KcpEnd target(std::move(**p.client)), agent(std::move(**p.host));
  EXPECT_EQ(drovane::testing::exchange_numbered(target, agent, 1000, 120s), "");
  EXPECT_GT((*proxy)->to_server_stats().dropped + (*proxy)->to_client_stats().dropped, 0u);
}
